import { defineConfig } from '@playwright/test';

// Debian's Chromium, headless, with a fresh profile per context; no browser is ever downloaded.
export default defineConfig({
  testDir: 'tests/e2e',
  // Browser suites have their own suffix so that vitest's *.test.ts never picks them up.
  testMatch: '**/*.e2e.ts',
  fullyParallel: true,
  workers: 2,
  // Generous limits: a chat test loads the chat chunk in a fresh profile, and the browser-shell
  // suite the sanitizer build's shell; on a loaded two-core machine either can take 20 s.
  timeout: 60_000,
  expect: { timeout: 10_000 },
  reporter: process.env.CI ? 'line' : 'list',
  use: {
    headless: true,
    launchOptions: {
      executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    },
  },
});
