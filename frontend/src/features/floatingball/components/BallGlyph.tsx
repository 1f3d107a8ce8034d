// The one-colour application logo drawn inside the ball (34 x 34 in a 24 x 24 view box).
const ARMS = [
  'M12 10 C10.5 7.5 10.5 5 12 2.5',
  'M13.5 10.8 C16 9 19 6.5 21.5 5.5',
  'M13.5 14.2 C16 16 19 18.5 21.5 19.5',
  'M12 15 C13.5 17.5 13.5 20 12 22.5',
  'M10.5 14.2 C8 16 5 18.5 2.5 19.5',
  'M10.5 10.8 C8 9 5 6.5 2.5 5.5',
];
const ENDS: Array<[number, number, number]> = [
  [12, 2.5, 1.8],
  [21.5, 5.5, 1.6],
  [21.5, 19.5, 1.6],
  [12, 22.5, 1.6],
  [2.5, 19.5, 1.6],
  [2.5, 5.5, 1.6],
];

export function BallGlyph({ dimmed }: { dimmed: boolean }) {
  return (
    <svg
      width="34"
      height="34"
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      className={`pointer-events-none text-on-ball ${dimmed ? 'opacity-50' : ''}`}
      aria-hidden="true"
    >
      <ellipse cx="12" cy="12.5" rx="10.5" ry="11" strokeWidth="0.6" opacity="0.3" />
      <polygon points="12,6 16.5,8.5 16.5,15.5 12,18 7.5,15.5 7.5,8.5" strokeWidth="0.6" strokeLinejoin="round" opacity="0.25" />
      <g strokeWidth="1.6" strokeLinecap="round" opacity="0.85">
        {ARMS.map((d) => (
          <path key={d} d={d} />
        ))}
      </g>
      <g fill="currentColor" stroke="none">
        {ENDS.map(([cx, cy, r]) => (
          <circle key={`${cx},${cy}`} cx={cx} cy={cy} r={r} />
        ))}
        <circle cx="12" cy="12.5" r="3" />
      </g>
    </svg>
  );
}
