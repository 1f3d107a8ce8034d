// The quick tour's two scenes, drawn from the timeline's phase: the ball opening the chat and the
// typed request, then the editor's quick menu building the Blueprint.
import type { CSSProperties, ReactNode } from 'react';
import type { PhaseA, PhaseB } from '../tour';
import { useTranslation } from 'react-i18next';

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

export function SceneA({ phase, typed }: { phase: PhaseA; typed: string }) {
  const { t } = useTranslation('wizard');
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
          {nodes && <div className="animate-[fadeInUp_0.3s_ease-out] rounded bg-line px-1.5 py-1 text-[8px] text-fg-bright">✓ {t('quickTour.demo.reply')}</div>}
        </div>
        <div className="flex h-8 items-center px-2">
          <div className="w-full truncate rounded bg-page px-1.5 py-1 text-[8px]" data-testid="quick-tour-typed">
            {typed ? <span className="text-fg-bright">{typed}</span> : <span className="text-fg-faint">{t('quickTour.demo.placeholder')}</span>}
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

export function SceneB({ phase }: { phase: PhaseB }) {
  const { t } = useTranslation('wizard');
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
          <div className={`px-2 py-1 ${phase === 'menuclick' ? 'bg-brand' : ''}`}>⚡ {t('quickTour.demo.optimize')}</div>
          <div className="px-2 py-1">📝 {t('quickTour.demo.comment')}</div>
        </div>
      )}
      {phase === 'done' && <Tick />}
      <Pointer style={pointer} />
    </>
  );
}
