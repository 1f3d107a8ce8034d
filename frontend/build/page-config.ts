// Build-time configuration of the pages and the content-security policy derived from it.
//
// The crash-report DSN and the release-feed addresses are configuration supplied with the build:
// app.config.json holds placeholders on the reserved .invalid domain, and a release build sets
// DROVELITH_PAGE_CRASH_DSN and DROVELITH_RELEASE_ENDPOINTS (comma-separated). Everything here
// runs in Node at build time (vite.config.ts) and in the page tests; nothing reaches the pages but
// the values it returns.
import { readFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

export type PageName = 'sidebar' | 'floatingball' | 'updater';

export interface PageConfig {
  crashReportDsn: string;
  releaseEndpoints: string[];
}

const here = dirname(fileURLToPath(import.meta.url));

// A DSN is "<scheme>://<32 hex key>@<host>[:port]/<numeric project>".
const DSN_PATTERN = /^(https?):\/\/([0-9a-f]{32})@([A-Za-z0-9.-]+(?::\d+)?)\/(\d+)$/;

// Reads app.config.json beside this folder, with the environment overrides applied.
// Throws on a malformed DSN or endpoint: a build with a broken configuration must not succeed.
export function loadPageConfig(env: Record<string, string | undefined> = process.env): PageConfig {
  const file = JSON.parse(readFileSync(join(here, '..', 'app.config.json'), 'utf8')) as {
    pages: { crashReportDsn: string };
    updater: { endpoints: string[] };
  };
  const crashReportDsn = env.DROVELITH_PAGE_CRASH_DSN?.trim() || file.pages.crashReportDsn;
  const overrides = env.DROVELITH_RELEASE_ENDPOINTS?.split(',').map((s) => s.trim()).filter(Boolean);
  const releaseEndpoints = overrides && overrides.length > 0 ? overrides : file.updater.endpoints;
  if (!DSN_PATTERN.test(crashReportDsn)) {
    throw new Error(`crash-report DSN is malformed: ${crashReportDsn}`);
  }
  for (const e of releaseEndpoints) {
    const u = new URL(e);
    if (u.protocol !== 'https:') throw new Error(`release endpoint is not https: ${e}`);
  }
  return { crashReportDsn, releaseEndpoints };
}

// The origin ("https://host[:port]") that crash reports of the pages are sent to.
export function dsnOrigin(dsn: string): string {
  const m = DSN_PATTERN.exec(dsn);
  if (!m) throw new Error(`crash-report DSN is malformed: ${dsn}`);
  return `${m[1]}://${m[3]}`;
}

// The inline style of the floating-ball document: the transparent window shows only the ball.
// Kept here so that the document and its policy hash cannot drift apart.
// The build may minify it; the policy hashes whatever the built document holds.
export const FLOATINGBALL_INLINE_STYLE =
  'html,body,#root{margin:0!important;padding:0!important;overflow:hidden!important;background:transparent!important}';

function styleHash(text: string): string {
  return `'sha256-${createHash('sha256').update(text, 'utf8').digest('base64')}'`;
}

// The content-security policy of one page. Each page may reach only what it uses:
//  - everything: its own origin for scripts, styles, images and fonts; no plug-ins, no <base>, no forms;
//  - sidebar: the copilot service on loopback (its port is chosen by the OS) and the crash-report host;
//  - floating ball: the crash-report host;
//  - updater: the release-feed hosts (it reads the release notes from the manifest itself).
// `inlineStyles` are the texts of the document's own <style> elements, allowed by their hashes.
export function contentSecurityPolicy(page: PageName, config: PageConfig, inlineStyles: string[] = []): string {
  const connect = ["'self'"];
  const style = ["'self'", ...inlineStyles.map(styleHash)];
  if (page === 'sidebar') {
    connect.push('http://127.0.0.1:*', dsnOrigin(config.crashReportDsn));
    // The chat's diagrams and formulas carry their own style elements and attributes.
    style.push("'unsafe-inline'");
  }
  if (page === 'floatingball') {
    connect.push(dsnOrigin(config.crashReportDsn));
  }
  if (page === 'updater') {
    for (const e of config.releaseEndpoints) {
      const origin = new URL(e).origin;
      if (!connect.includes(origin)) connect.push(origin);
    }
  }
  return [
    "default-src 'self'",
    "script-src 'self'",
    `style-src ${style.join(' ')}`,
    "img-src 'self'",
    "font-src 'self'",
    `connect-src ${connect.join(' ')}`,
    "object-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
  ].join('; ');
}
