// The quick tour: a looping demonstration of the ball, the chat and the editor's quick menu, or,
// when the system asks for reduced motion, three still cards and no timer at all.
import { useEffect, useState, type CSSProperties } from 'react';
import { useTranslation } from 'react-i18next';
import { captionKey, startTour, type PhaseA, type PhaseB, type Scene } from '../tour';
import { SceneA, SceneB } from './TourScenes';

const REDUCED_MOTION = '(prefers-reduced-motion: reduce)';

function useReducedMotion(): boolean {
  const [reduced, setReduced] = useState(() => window.matchMedia(REDUCED_MOTION).matches);
  useEffect(() => {
    const query = window.matchMedia(REDUCED_MOTION);
    const onChange = () => setReduced(query.matches);
    onChange();
    query.addEventListener('change', onChange);
    return () => query.removeEventListener('change', onChange);
  }, []);
  return reduced;
}

// 20 px squares of thin lines, faint.
const GRID: CSSProperties = {
  backgroundImage:
    'linear-gradient(to right, rgb(51 65 85 / 0.2) 0.5px, transparent 0.5px), linear-gradient(to bottom, rgb(51 65 85 / 0.2) 0.5px, transparent 0.5px)',
  backgroundSize: '20px 20px',
};

function TourDemo() {
  const { t } = useTranslation('wizard');
  const [scene, setScene] = useState<Scene>('A');
  const [phaseA, setPhaseA] = useState<PhaseA>('init');
  const [phaseB, setPhaseB] = useState<PhaseB>('init');
  const [typed, setTyped] = useState('');
  const typedText = t('quickTour.demo.typed');
  useEffect(() => startTour({ scene: setScene, phaseA: setPhaseA, phaseB: setPhaseB, typed: setTyped }, typedText), [typedText]);
  const fading = scene === 'fadeToB' || scene === 'fadeToA';
  const caption = captionKey(scene, phaseA, phaseB);
  return (
    <>
      <div
        className="relative h-[200px] w-full overflow-hidden rounded-lg border border-card-edge bg-page transition-opacity duration-500 select-none"
        style={{ opacity: fading ? 0 : 1, ...GRID }}
        data-testid="quick-tour-stage"
        data-scene={scene}
        data-phase={scene === 'A' || scene === 'fadeToB' ? phaseA : phaseB}
      >
        {scene === 'A' || scene === 'fadeToB' ? <SceneA phase={phaseA} typed={typed} /> : <SceneB phase={phaseB} />}
      </div>
      <p
        className="h-4 text-center text-xs text-fg-muted transition-opacity duration-300"
        style={{ opacity: fading ? 0 : 1 }}
        data-testid="quick-tour-caption"
      >
        {caption ? t(caption) : ''}
      </p>
    </>
  );
}

const CARDS: Array<[string, string, string]> = [
  ['🟢', 'quickTour.subtitle.click', 'quickTour.subtitle.describe'],
  ['💬', 'quickTour.subtitle.automate', 'quickTour.subtitle.describe'],
  ['⚡', 'quickTour.subtitle.rightClick', 'quickTour.subtitle.oneClick'],
];

export function QuickTourStep() {
  const { t } = useTranslation('wizard');
  const reduced = useReducedMotion();
  return (
    <div className="flex flex-col gap-4" data-testid="quick-tour-step">
      <div className="text-center">
        <h2 className="text-lg font-semibold text-fg-bright" data-testid="quick-tour-title">
          {t('quickTour.title')}
        </h2>
        <p className="mt-1 text-sm text-fg-muted" data-testid="quick-tour-description">
          {t('quickTour.description')}
        </p>
      </div>
      {reduced ? (
        <div className="flex flex-col gap-2" data-testid="quick-tour-cards">
          {CARDS.map(([icon, title, text]) => (
            <div key={icon} className="flex items-start gap-3 rounded-lg border border-line bg-card p-3" data-testid="quick-tour-card">
              <span className="text-lg">{icon}</span>
              <div>
                <div className="text-sm font-medium text-fg-bright">{t(title)}</div>
                <div className="text-xs text-fg-muted">{t(text)}</div>
              </div>
            </div>
          ))}
        </div>
      ) : (
        <TourDemo />
      )}
    </div>
  );
}
