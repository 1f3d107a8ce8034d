// The history page's pure rules: when a conversation was last active, as people read it.
import { describe, expect, it } from 'vitest';
import { relativeTime } from '../../src/features/history/relativeTime';

const MINUTE = 60 * 1000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;
const NOW = Date.UTC(2026, 11, 17, 18, 30);

describe('relativeTime', () => {
  it.each([
    [NOW - 5000, 'en', 'now'],
    [NOW + 5 * MINUTE, 'en', 'now'],
    [NOW - 3 * MINUTE, 'en', '3 minutes ago'],
    [NOW - 59 * MINUTE, 'en', '59 minutes ago'],
    [NOW - 2 * HOUR, 'en', '2 hours ago'],
    [NOW - DAY, 'en', 'yesterday'],
    [NOW - 3 * DAY, 'en', '3 days ago'],
    [NOW - 8 * DAY, 'en', 'last week'],
    [NOW - 65 * DAY, 'en', '2 months ago'],
    [NOW - 400 * DAY, 'en', 'last year'],
    [NOW - 3 * MINUTE, 'zh-CN', '3分钟前'],
    [NOW - DAY, 'zh-CN', '昨天'],
    [NOW - 2 * HOUR, 'zh-TW', '2 小時前'],
  ])('%d in %s reads %s', (then, language, text) => {
    expect(relativeTime(then, NOW, language)).toBe(text);
  });
});
