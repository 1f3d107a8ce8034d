// The "Carry out this plan" button under the answer of a run made in the "plan" mode: it switches
// the chat to "askBeforeEdit" and asks the model to carry the plan out, so each editing step
// still comes to the user for a decision.
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { Message } from '@ag-ui/client';
import { useApprovalStore } from '../store';
import { chooseMode } from './ModePicker';

// The id of the last message when the run that just ended was made in the plan mode.
export function usePlanAnswer(running: boolean, messages: readonly Message[]): string | null {
  const planRun = useRef(false);
  const [answer, setAnswer] = useState<string | null>(null);
  const last = messages.at(-1);
  useEffect(() => {
    if (running) {
      planRun.current = useApprovalStore.getState().mode === 'plan';
      setAnswer(null);
    } else if (planRun.current) {
      planRun.current = false;
      setAnswer(last?.role === 'assistant' ? last.id : null);
    }
    // Decided at a run's start and end only.
  }, [running]);
  return answer !== null && answer === last?.id ? answer : null;
}

export function CarryOutPlan({ onSend }: { onSend(text: string): boolean }) {
  const { t } = useTranslation();
  const [busy, setBusy] = useState(false);
  const carryOut = async () => {
    setBusy(true);
    if (await chooseMode('askBeforeEdit')) onSend(t('approvals:carryOutMessage'));
    setBusy(false);
  };
  return (
    <div className="my-2">
      <button
        type="button"
        data-testid="carry-out-plan"
        disabled={busy}
        onClick={() => void carryOut()}
        className="rounded-md bg-primary px-3 py-1 text-sm text-fg-bright hover:bg-primary-bright disabled:opacity-50"
      >
        {t('approvals:carryOut')}
      </button>
    </div>
  );
}
