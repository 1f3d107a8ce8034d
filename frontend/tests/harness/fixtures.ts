// The page-test fixtures: the built pages on a loopback origin (one per worker), a fake host per
// test, the loopback crash-report ingest with the configured report host routed to it, a mock
// copilot service, and a record of page errors and policy violations that every test asserts empty
// unless it expects one. Time-dependent page behaviour is driven with `page.clock`, never sleeps.
import { test as base, expect, type Page } from '@playwright/test';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';
import { existsSync } from 'node:fs';
import { dsnOrigin, loadPageConfig } from '../../build/page-config';
import { FakeHost } from './fake-host';
import { IngestServer, routeCrashReports } from './ingest-server';
import { MockCopilot } from './mock-copilot';
import { serveDist, type StaticServer } from './static-server';

const DIST = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'dist');

export const pageConfig = loadPageConfig();

export interface PageProblems {
  errors: string[];
  violations: string[];
}

type Fixtures = {
  host: FakeHost;
  ingest: IngestServer;
  copilot: MockCopilot;
  problems: PageProblems;
  origin: string;
  // Paths this test's pages requested from the page origin, in order.
  requests: string[];
  openPage(name: 'sidebar' | 'floatingball' | 'updater', query?: string): Promise<Page>;
};

type WorkerFixtures = { dist: StaticServer };

export const test = base.extend<Fixtures, WorkerFixtures>({
  dist: [
    async ({}, use) => {
      if (!existsSync(join(DIST, 'sidebar.html'))) throw new Error('frontend/dist is missing: run `npm run build` first');
      const server = await serveDist(DIST);
      await use(server);
      await server.close();
    },
    { scope: 'worker' },
  ],
  origin: async ({ dist }, use) => use(dist.origin),
  requests: async ({ context, dist }, use) => {
    const paths: string[] = [];
    context.on('request', (r) => {
      if (r.url().startsWith(dist.origin)) paths.push(new URL(r.url()).pathname);
    });
    await use(paths);
  },
  // The copilot service's port is known from the start, as when the service bound it before the page loaded.
  host: async ({ context, copilot }, use) => use(await FakeHost.attach(context, { get_copilot_server_port: () => copilot.port })),
  ingest: async ({ context }, use) => {
    const ingest = await IngestServer.start();
    await routeCrashReports(context, dsnOrigin(pageConfig.crashReportDsn), ingest);
    await use(ingest);
    await ingest.close();
  },
  copilot: async ({}, use) => {
    const copilot = await MockCopilot.start();
    await use(copilot);
    await copilot.close();
  },
  problems: [
    async ({ context }, use) => {
      const problems: PageProblems = { errors: [], violations: [] };
      context.on('page', (p) => watch(p, problems));
      await context.addInitScript(() => {
        document.addEventListener('securitypolicyviolation', (e) =>
          console.error(`[csp-violation] ${e.violatedDirective} ${e.blockedURI}`),
        );
      });
      await use(problems);
    },
    { auto: true },
  ],
  openPage: async ({ context, dist, host, problems, requests }, use) => {
    void [host, problems, requests]; // attached before any page opens
    await use(async (name, query = '') => {
      const page = await context.newPage();
      await page.goto(`${dist.origin}/${name}.html${query}`);
      return page;
    });
  },
});

function watch(page: Page, problems: PageProblems): void {
  page.on('pageerror', (e) => problems.errors.push(`${page.url()}: ${e.message}`));
  page.on('console', (m) => {
    if (m.text().startsWith('[csp-violation]')) problems.violations.push(m.text());
  });
}

export { expect };
