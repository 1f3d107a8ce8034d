// The quick tour: a looping demonstration of the ball, the chat and the editor's quick menu, or,
// when the system asks for reduced motion, three still cards and no timer at all.
import { useEffect, useState, type CSSProperties, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { captionKey, startTour, type PhaseA, type PhaseB, type Scene } from '../tour';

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

function Node({ color, children }: { color: string; children: ReactNode }) {
  return (
    <span
      className="inline-block min-w-[42px] rounded px-1.5 py-0.5 text-center text-[8px] font-medium text-fg-bright"
      style={{ border: `1px solid ${color}`, background: `${color}20` }}
    >
      {children}
    </span>
  );
}

function Connector({ width, delay }: { width: number; delay: number }) {
  return <span className="inline-block h-px origin-left animate-[expandWidth_0.4s_ease-out_both] bg-fg-faint" style={{ width, animationDelay: `${delay}s` }} />;
}

function Pointer({ style }: { style: CSSProperties }) {
  return (
    <svg className="absolute drop-shadow transition-all duration-500" width="12" height="16" viewBox="0 0 12 16" style={style} aria-hidden="true">
      <path d="M0 0L0 12L3.5 8.5L6 14L8 13L5.5 7.5L10 7L0 0Z" fill="white" />
    </svg>
  );
}

function Tick() {
  return (
    <span className="absolute animate-[scaleIn_0.3s_ease-out] right-3 bottom-3 flex h-6 w-6 items-center justify-center rounded-full bg-success/20 text-xs text-success" data-testid="quick-tour-tick">
      ✓
    </span>
  );
}

function SceneA({ phase, typed }: { phase: PhaseA; typed: string }) {
  const open = phase === 'sidebar' || phase === 'typing' || phase === 'reply' || phase === 'done';
  const nodes = phase === 'reply' || phase === 'done';
  const near = phase === 'hover' || phase === 'click';
  return (
    <>
      <div className="absolute inset-y-0 left-0 flex items-center justify-center transition-all duration-500" style={{ right: open ? 140 : 0 }}>
        {nodes && (
          <div className="flex animate-[fadeInUp_0.5s_ease-out] items-center">
            <Node color="#22C55E">Event</Node>
            <Connector width={32} delay={0.2} />
            <Node color="#3B82F6">Jump</Node>
            <Connector width={32} delay={0.4} />
            <Node color="#A855F7">Apply</Node>
          </div>
        )}
      </div>
      {!open && <Pointer style={{ right: near ? 16 : 32, bottom: near ? 16 : 32 }} />}
      {phase === 'done' && <Tick />}
      <div
        className="absolute inset-y-0 right-0 flex w-[140px] flex-col border-l border-line bg-card transition-transform duration-500 ease-out"
        style={{ transform: open ? 'translateX(0)' : 'translateX(100%)' }}
      >
        <div className="flex h-7 items-center px-2 text-[10px] text-fg-bright">Drovelith AI</div>
        <div className="flex-1 p-2">
          {nodes && <div className="animate-[fadeInUp_0.3s_ease-out] rounded bg-line px-1.5 py-1 text-[8px] text-fg-bright">✓ 正在添加跳跃节点...</div>}
        </div>
        <div className="flex h-8 items-center px-2">
          <div className="w-full truncate rounded bg-page px-1.5 py-1 text-[8px]" data-testid="quick-tour-typed">
            {typed ? <span className="text-fg-bright">{typed}</span> : <span className="text-fg-faint">输入消息...</span>}
          </div>
        </div>
      </div>
      <div
        className={`absolute bottom-3 flex h-7 w-7 items-center justify-center rounded-full bg-gradient-to-br from-success to-success-deep shadow-[0_0_12px_#22C55E80] transition-all duration-300 ${phase === 'hover' ? 'animate-[ballPulse_1s_infinite]' : ''} ${phase === 'click' ? 'animate-[ballBounce_0.3s]' : ''}`}
        style={{ right: open ? 148 : 12 }}
      >
        <svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="white" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
          <path d="M12 2L2 7l10 5 10-5-10-5z" />
          <path d="M2 17l10 5 10-5" />
        </svg>
      </div>
    </>
  );
}

function SceneB({ phase }: { phase: PhaseB }) {
  const menu = phase === 'menu' || phase === 'menuclick';
  const arranged = phase === 'optimize' || phase === 'done';
  const pointer = menu ? { top: 72, left: 140 } : arranged ? { top: 90, left: 160 } : { top: 50, left: 130 };
  return (
    <>
      {arranged ? (
        <div className="absolute animate-[fadeIn_0.4s] inset-0 flex items-center justify-center">
          <Node color="#22C55E">Begin</Node>
          <Connector width={24} delay={0} />
          <Node color="#3B82F6">Logic</Node>
          <Connector width={24} delay={0} />
          <Node color="#A855F7">End</Node>
        </div>
      ) : (
        <div className="absolute top-1/2 left-1/2 h-[120px] w-[280px] -translate-x-1/2 -translate-y-1/2">
          <svg className="absolute inset-0" width="280" height="120" viewBox="0 0 280 120" fill="none" aria-hidden="true">
            <path d="M 60 20 Q 120 80 160 60" stroke="#94A3B8" strokeWidth="1" opacity="0.3" />
            <path d="M 160 60 Q 200 30 230 20" stroke="#94A3B8" strokeWidth="1" opacity="0.3" />
          </svg>
          <span className="absolute top-0 left-0">
            <Node color="#22C55E">Begin</Node>
          </span>
          <span className="absolute top-[50px] left-[120px]">
            <Node color="#3B82F6">Logic</Node>
          </span>
          <span className="absolute top-0 right-0">
            <Node color="#A855F7">End</Node>
          </span>
        </div>
      )}
      {menu && (
        <div className="absolute origin-top-left animate-[scaleIn_0.15s_ease-out] top-[60px] left-[120px] min-w-[110px] rounded border border-line bg-card text-[9px] text-fg-bright shadow-lg" data-testid="quick-tour-menu">
          <div className="px-2 py-1 text-fg-muted">Drovelith</div>
          <div className={`px-2 py-1 ${phase === 'menuclick' ? 'bg-brand' : ''}`}>⚡ 优化蓝图</div>
          <div className="px-2 py-1">📝 添加注释</div>
        </div>
      )}
      {phase === 'done' && <Tick />}
      <Pointer style={pointer} />
    </>
  );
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
  useEffect(() => startTour({ scene: setScene, phaseA: setPhaseA, phaseB: setPhaseB, typed: setTyped }), []);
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
