// The build configuration of the pages and the content-security policy made from it.
import { describe, expect, it } from 'vitest';
import { createHash } from 'node:crypto';
import { contentSecurityPolicy, dsnOrigin, loadPageConfig } from '../../build/page-config';

const config = {
  crashReportDsn: 'https://0123456789abcdef0123456789abcdef@o7.ingest.example.invalid/42',
  releaseEndpoints: [
    'https://m1.invalid/https://rel.invalid/latest.json',
    'https://m2.invalid/https://rel.invalid/latest.json',
    'https://rel.invalid/latest.json',
  ],
};

function directives(csp: string): Record<string, string[]> {
  return Object.fromEntries(csp.split('; ').map((d) => { const [k, ...v] = d.split(' '); return [k, v]; }));
}

describe('page configuration', () => {
  it('takes the environment overrides and refuses a malformed DSN or a plain-http feed', () => {
    const c = loadPageConfig({
      DROVELITH_PAGE_CRASH_DSN: config.crashReportDsn,
      DROVELITH_RELEASE_ENDPOINTS: ' https://a.invalid/x.json , https://b.invalid/y.json ',
    });
    expect(c).toEqual({ crashReportDsn: config.crashReportDsn, releaseEndpoints: ['https://a.invalid/x.json', 'https://b.invalid/y.json'] });
    expect(() => loadPageConfig({ DROVELITH_PAGE_CRASH_DSN: 'https://short@host/1' })).toThrow(/malformed/);
    expect(() => loadPageConfig({ DROVELITH_RELEASE_ENDPOINTS: 'http://feed.invalid/latest.json' })).toThrow(/not https/);
    expect(dsnOrigin(config.crashReportDsn)).toBe('https://o7.ingest.example.invalid');
  });

  it('lets each page reach only what it uses', () => {
    const sidebar = directives(contentSecurityPolicy('sidebar', config));
    const ball = directives(contentSecurityPolicy('floatingball', config, ['a{b:c}']));
    const updater = directives(contentSecurityPolicy('updater', config));
    expect(sidebar['connect-src']).toEqual(["'self'", 'http://127.0.0.1:*', 'https://o7.ingest.example.invalid']);
    expect(ball['connect-src']).toEqual(["'self'", 'https://o7.ingest.example.invalid']);
    expect(updater['connect-src']).toEqual(["'self'", 'https://m1.invalid', 'https://m2.invalid', 'https://rel.invalid']);
    for (const d of [sidebar, ball, updater]) {
      expect(d['script-src']).toEqual(["'self'"]);
      expect(d['object-src']).toEqual(["'none'"]);
      expect(d['base-uri']).toEqual(["'none'"]);
    }
    const hash = createHash('sha256').update('a{b:c}').digest('base64');
    expect(ball['style-src']).toEqual(["'self'", `'sha256-${hash}'`]);
    expect(sidebar['style-src']).toEqual(["'self'", "'unsafe-inline'"]);
    expect(ball['style-src']).not.toContain("'unsafe-inline'");
  });
});
