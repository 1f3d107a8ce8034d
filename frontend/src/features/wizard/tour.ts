// The quick tour's timeline: two scenes in a loop of 13 s, each with its phases, and the caption
// that goes with them. Pure, so the schedule is checked without a page.

export type Scene = 'A' | 'fadeToB' | 'B' | 'fadeToA';
export type PhaseA = 'init' | 'hover' | 'click' | 'sidebar' | 'typing' | 'reply' | 'done';
export type PhaseB = 'init' | 'rightclick' | 'menu' | 'menuclick' | 'optimize' | 'done';

export const SCENE_A_MS = 6200;
export const SCENE_B_MS = 4000;
export const PAUSE_MS = 800;
export const FADE_MS = 600;
export const CHAR_MS = 60;
// The request typed in scene A, in Simplified Chinese; the step passes the interface language's.
export const TYPED_TEXT = '给角色添加跳跃功能';

export const PHASES_A: Array<[PhaseA, number]> = [
  ['hover', 800],
  ['click', 1500],
  ['sidebar', 2000],
  ['typing', 2800],
  ['reply', 4000],
  ['done', 5500],
];
export const PHASES_B: Array<[PhaseB, number]> = [
  ['rightclick', 800],
  ['menu', 900],
  ['menuclick', 1800],
  ['optimize', 2300],
  ['done', 3200],
];

// When the scene changes, from the start of a loop.
export const FADE_TO_B_AT = SCENE_A_MS + PAUSE_MS; // 7000
export const SCENE_B_AT = FADE_TO_B_AT + FADE_MS; // 7600
export const FADE_TO_A_AT = SCENE_B_AT + SCENE_B_MS + PAUSE_MS; // 12400
export const LOOP_MS = FADE_TO_A_AT + FADE_MS; // 13000

// The caption's key (namespace wizard), or null for none.
export function captionKey(scene: Scene, phaseA: PhaseA, phaseB: PhaseB): string | null {
  if (scene === 'fadeToB' || scene === 'fadeToA') return null;
  if (scene === 'A') {
    if (phaseA === 'hover' || phaseA === 'click') return 'quickTour.subtitle.click';
    if (phaseA === 'sidebar' || phaseA === 'typing') return 'quickTour.subtitle.describe';
    if (phaseA === 'reply' || phaseA === 'done') return 'quickTour.subtitle.automate';
    return null;
  }
  if (phaseB === 'rightclick' || phaseB === 'menu') return 'quickTour.subtitle.rightClick';
  if (phaseB === 'init') return null;
  return 'quickTour.subtitle.oneClick';
}

export interface TourSink {
  scene(s: Scene): void;
  phaseA(p: PhaseA): void;
  phaseB(p: PhaseB): void;
  typed(text: string): void;
}

// Runs the loop against `sink` with the page's timers. Every timer is kept in one list, cleared
// at each loop start and by the returned stop; nothing runs after the stop.
export function startTour(sink: TourSink, typedText: string = TYPED_TEXT): () => void {
  let running = true;
  let timers: Array<ReturnType<typeof setTimeout>> = [];
  const at = (ms: number, run: () => void) => {
    timers.push(
      setTimeout(() => {
        if (running) run();
      }, ms),
    );
  };
  const clear = () => {
    for (const t of timers) clearTimeout(t);
    timers = [];
  };
  const sceneA = () => {
    sink.phaseA('init');
    sink.typed('');
    for (const [phase, ms] of PHASES_A) {
      at(ms, () => {
        sink.phaseA(phase);
        if (phase === 'typing') {
          for (let k = 0; k <= typedText.length; k++) at(k * CHAR_MS, () => sink.typed(typedText.slice(0, k)));
        }
      });
    }
  };
  const sceneB = () => {
    sink.phaseB('init');
    for (const [phase, ms] of PHASES_B) at(ms, () => sink.phaseB(phase));
  };
  const loop = () => {
    clear();
    sink.scene('A');
    sceneA();
    at(FADE_TO_B_AT, () => sink.scene('fadeToB'));
    at(SCENE_B_AT, () => {
      sink.scene('B');
      sceneB();
    });
    at(FADE_TO_A_AT, () => sink.scene('fadeToA'));
    at(LOOP_MS, loop);
  };
  loop();
  return () => {
    running = false;
    clear();
  };
}
