// The first-run wizard: six steps over the sidebar (welcome, model set-up, plug-in check,
// usage-data consent, quick tour, done). Finish and every skip go through the host's one
// completion action, which removes the wizard once the back end has stored it; while that fails
// the wizard stays where it is.
//
// Keys on the whole document: Enter moves on when allowed, Escape skips. Not while the key goes to
// a text field, a select or a text area: there the key is the field's own (typing a model's name
// must not end the onboarding or leave the form unsaved).
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { AnalyticsConsentStep } from './AnalyticsConsentStep';
import { CompleteStep, WelcomeStep } from './EndSteps';
import { LlmConfigStep, type WizardModelForm } from './LlmConfigStep';
import { PluginCheckStep } from './PluginCheckStep';
import { QuickTourStep } from './QuickTourStep';

export const STEP_COUNT = 6;
const MODEL_STEP = 1;

export interface FirstRunWizardProps {
  // Records the first run as done (finish and skip alike); the host removes the wizard on success.
  onComplete(): void | Promise<void>;
  // The model form the model step embeds for a new model.
  ModelForm: WizardModelForm;
}

// Keys typed into a field are the field's.
function isField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target.isContentEditable || ['INPUT', 'SELECT', 'TEXTAREA'].includes(target.tagName);
}

// Enter on a focused button presses that button; moving on as well would take two steps at once.
function isButton(target: EventTarget | null): boolean {
  return target instanceof HTMLElement && target.tagName === 'BUTTON';
}

export function FirstRunWizard({ onComplete, ModelForm }: FirstRunWizardProps) {
  const { t } = useTranslation('wizard');
  const [step, setStep] = useState(0);
  const [canProceed, setCanProceed] = useState(true);

  const complete = useCallback(() => {
    void Promise.resolve()
      .then(() => onComplete())
      .catch(() => {
        // The wizard stays; the user may press again.
      });
  }, [onComplete]);

  const goTo = useCallback((next: number) => {
    setStep(next);
    // Only the model step decides for itself, and blocks until its list has loaded.
    setCanProceed(next !== MODEL_STEP);
  }, []);

  // The latest values for the document's key handler.
  const latest = useRef({ step, canProceed, complete, goTo });
  latest.current = { step, canProceed, complete, goTo };

  const next = useCallback(() => {
    const s = latest.current;
    if (!s.canProceed) return;
    if (s.step < STEP_COUNT - 1) s.goTo(s.step + 1);
    else s.complete();
  }, []);
  const back = () => goTo(Math.max(0, step - 1));

  useEffect(() => {
    const onKeyDown = (e: KeyboardEvent) => {
      if (isField(e.target)) return;
      if (e.key === 'Enter' && !isButton(e.target)) next();
      else if (e.key === 'Escape') latest.current.complete();
    };
    document.addEventListener('keydown', onKeyDown);
    return () => document.removeEventListener('keydown', onKeyDown);
  }, [next]);

  let content;
  switch (step) {
    case 0:
      content = <WelcomeStep onNext={next} onSkip={complete} />;
      break;
    case 1:
      content = <LlmConfigStep ModelForm={ModelForm} onCanProceed={setCanProceed} />;
      break;
    case 2:
      content = <PluginCheckStep />;
      break;
    case 3:
      content = <AnalyticsConsentStep />;
      break;
    case 4:
      content = <QuickTourStep />;
      break;
    default:
      content = <CompleteStep onFinish={complete} />;
  }

  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-scrim/50 p-4 backdrop-blur-sm" data-testid="wizard-overlay">
      <div className="flex max-h-full w-full max-w-lg flex-col gap-6 overflow-y-auto rounded-xl bg-wizard-panel p-8" data-testid="first-run-wizard" data-step={step}>
        <div data-testid="wizard-content">{content}</div>
        <div className="flex justify-center gap-2">
          {Array.from({ length: STEP_COUNT }, (_, i) => (
            <span
              key={i}
              data-testid={`step-indicator-${i}`}
              data-active={i === step ? 'true' : 'false'}
              className={`h-2 w-2 rounded-full transition-colors ${i === step ? 'bg-primary-bright' : 'bg-wizard-step'}`}
            />
          ))}
        </div>
        <div className="flex items-center justify-between">
          {step > 0 ? (
            <button type="button" data-testid="wizard-prev" className="rounded px-3 py-1.5 text-sm text-fg-muted hover:text-fg-hover-bright" onClick={back}>
              {t('navigation.back')}
            </button>
          ) : (
            <span />
          )}
          <div className="flex gap-2">
            <button type="button" data-testid="wizard-skip" className="rounded px-3 py-1.5 text-sm text-fg-muted hover:text-fg-hover-bright" onClick={complete}>
              {t('navigation.skip')}
            </button>
            <button
              type="button"
              data-testid="wizard-next"
              disabled={!canProceed}
              className="rounded bg-primary px-4 py-1.5 text-sm text-fg-bright hover:bg-primary-bright disabled:cursor-not-allowed disabled:opacity-50"
              onClick={next}
            >
              {step === STEP_COUNT - 1 ? t('navigation.finish') : t('navigation.next')}
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}
