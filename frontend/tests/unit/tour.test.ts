// The quick tour's loop on fake timers: scene changes, phase times, typing, captions, and no timer
// left once it is stopped.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { captionKey, LOOP_MS, startTour, TYPED_TEXT, type PhaseA, type PhaseB, type Scene } from '../../src/features/wizard/tour';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function record() {
  const state = { scene: '' as Scene | '', a: '' as PhaseA | '', b: '' as PhaseB | '', typed: '' };
  const log: string[] = [];
  const stop = startTour({
    scene: (s) => {
      state.scene = s;
      log.push(`${Date.now()} scene ${s}`);
    },
    phaseA: (p) => {
      state.a = p;
      log.push(`${Date.now()} A ${p}`);
    },
    phaseB: (p) => {
      state.b = p;
      log.push(`${Date.now()} B ${p}`);
    },
    typed: (t) => (state.typed = t),
  });
  return { state, log, stop };
}

describe('startTour', () => {
  it('runs scene A, the fade, scene B and the fade back in 13 s, then again from scene A', () => {
    vi.setSystemTime(0);
    const { log, stop } = record();
    vi.advanceTimersByTime(LOOP_MS);
    expect(log).toEqual([
      '0 scene A',
      '0 A init',
      '800 A hover',
      '1500 A click',
      '2000 A sidebar',
      '2800 A typing',
      '4000 A reply',
      '5500 A done',
      '7000 scene fadeToB',
      '7600 scene B',
      '7600 B init',
      '8400 B rightclick',
      '8500 B menu',
      '9400 B menuclick',
      '9900 B optimize',
      '10800 B done',
      '12400 scene fadeToA',
      '13000 scene A',
      '13000 A init',
    ]);
    stop();
  });

  it('types the request one character every 60 ms from the start of typing', () => {
    vi.setSystemTime(0);
    const { state, stop } = record();
    vi.advanceTimersByTime(2800);
    expect(state.typed).toBe('');
    vi.advanceTimersByTime(60);
    expect(state.typed).toBe(TYPED_TEXT.slice(0, 1));
    vi.advanceTimersByTime(59);
    expect(state.typed).toBe(TYPED_TEXT.slice(0, 1));
    vi.advanceTimersByTime(8 * 60);
    expect(state.typed).toBe(TYPED_TEXT);
    expect(TYPED_TEXT).toHaveLength(9);
    // A new loop clears it.
    vi.advanceTimersByTime(LOOP_MS - 2800 - 9 * 60);
    expect(state.typed).toBe('');
    stop();
  });

  it('leaves no timer behind once stopped, mid-typing included', () => {
    const { log, stop } = record();
    vi.advanceTimersByTime(2900);
    stop();
    const seen = log.length;
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(3 * LOOP_MS);
    expect(log).toHaveLength(seen);
  });

  it('keeps only the current loop\'s timers', () => {
    const { stop } = record();
    const first = vi.getTimerCount();
    vi.advanceTimersByTime(5 * LOOP_MS);
    expect(vi.getTimerCount()).toBe(first);
    stop();
  });
});

describe('captionKey', () => {
  it.each([
    ['A', 'init', 'init', null],
    ['A', 'hover', 'init', 'quickTour.subtitle.click'],
    ['A', 'click', 'init', 'quickTour.subtitle.click'],
    ['A', 'sidebar', 'init', 'quickTour.subtitle.describe'],
    ['A', 'typing', 'init', 'quickTour.subtitle.describe'],
    ['A', 'reply', 'init', 'quickTour.subtitle.automate'],
    ['A', 'done', 'init', 'quickTour.subtitle.automate'],
    ['fadeToB', 'done', 'init', null],
    ['B', 'done', 'init', null],
    ['B', 'done', 'rightclick', 'quickTour.subtitle.rightClick'],
    ['B', 'done', 'menu', 'quickTour.subtitle.rightClick'],
    ['B', 'done', 'menuclick', 'quickTour.subtitle.oneClick'],
    ['B', 'done', 'optimize', 'quickTour.subtitle.oneClick'],
    ['B', 'done', 'done', 'quickTour.subtitle.oneClick'],
    ['fadeToA', 'done', 'done', null],
  ] as const)('%s %s %s', (scene, a, b, key) => expect(captionKey(scene, a, b)).toBe(key));
});
