// "3 minutes ago", "昨天": when a conversation was last active, in the interface language.

const UNITS: Array<[Intl.RelativeTimeFormatUnit, number]> = [
  ['second', 1000],
  ['minute', 60 * 1000],
  ['hour', 60 * 60 * 1000],
  ['day', 24 * 60 * 60 * 1000],
  ['week', 7 * 24 * 60 * 60 * 1000],
  ['month', 30 * 24 * 60 * 60 * 1000],
  ['year', 365 * 24 * 60 * 60 * 1000],
];

// The largest unit that fits the distance from `now` back to `then` (both wall-clock ms), rounded
// down; under a minute reads as now. A time in the future (a clock set back) reads as now too.
export function relativeTime(then: number, now: number, language: string): string {
  const format = new Intl.RelativeTimeFormat(language, { numeric: 'auto' });
  const ago = now - then;
  if (ago < 60 * 1000) return format.format(0, 'second');
  let unit = UNITS[1];
  for (const u of UNITS) if (ago >= u[1]) unit = u;
  return format.format(-Math.floor(ago / unit[1]), unit[0]);
}
