// The wizard's first and last steps: the welcome with its start and skip, and the done step.
import { useTranslation } from 'react-i18next';

function Logo() {
  return (
    <svg width="40" height="40" viewBox="0 0 24 24" fill="none" stroke="white" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d="M12 2L2 7l10 5 10-5-10-5z" />
      <path d="M2 17l10 5 10-5" />
      <path d="M2 12l10 5 10-5" />
    </svg>
  );
}

export function WelcomeStep({ onNext, onSkip }: { onNext(): void; onSkip(): void }) {
  const { t } = useTranslation('wizard');
  return (
    <div className="flex flex-col items-center gap-4 text-center" data-testid="welcome-step">
      <div className="flex h-20 w-20 items-center justify-center rounded-2xl bg-gradient-to-br from-brand-from to-brand-to shadow-lg">
        <Logo />
      </div>
      <h1 className="text-2xl font-bold text-fg-bright" data-testid="welcome-product-name">
        {t('welcome.title')}
      </h1>
      <p className="text-sm text-fg-muted" data-testid="welcome-subtitle">
        {t('welcome.subtitle')}
      </p>
      <button type="button" data-testid="welcome-start-button" className="rounded-lg bg-primary px-6 py-2 text-sm text-fg-bright hover:bg-primary-bright" onClick={onNext}>
        {t('welcome.startButton')}
      </button>
      <button type="button" data-testid="welcome-skip-button" className="text-xs text-fg-faint hover:text-fg-muted-hover" onClick={onSkip}>
        {t('welcome.skipButton')}
      </button>
    </div>
  );
}

export function CompleteStep({ onFinish }: { onFinish(): void }) {
  const { t } = useTranslation('wizard');
  return (
    <div className="flex flex-col items-center gap-4 text-center" data-testid="complete-step">
      <div className="flex h-20 w-20 items-center justify-center rounded-full bg-ok-strong/20">
        <svg width="40" height="40" viewBox="0 0 24 24" fill="none" stroke="#22C55E" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
          <path d="M5 13l4 4L19 7" />
        </svg>
      </div>
      <h2 className="text-xl font-bold text-fg-bright" data-testid="complete-title">
        {t('complete.title')}
      </h2>
      <p className="text-sm text-fg-muted" data-testid="complete-description">
        {t('complete.description')}
      </p>
      <button type="button" data-testid="complete-start-button" className="rounded-lg bg-primary px-6 py-2 text-sm text-fg-bright hover:bg-primary-bright" onClick={onFinish}>
        {t('complete.startButton')}
      </button>
    </div>
  );
}
