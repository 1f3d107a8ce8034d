// The error a run ended with, in the interface language where the text is one of the back end's
// own (the provider's message inside it stays as the provider wrote it).
import { useTranslation } from 'react-i18next';
import { localizeRunError } from '../../../i18n/backendErrors';

export function RunNotice({ text }: { text: string }) {
  const { t } = useTranslation();
  return (
    <div role="alert" className="my-2 whitespace-pre-wrap rounded-lg border border-red-800 bg-red-900/20 px-3 py-2 text-sm text-red-200" data-testid="chat-run-error">
      {localizeRunError(text, t)}
    </div>
  );
}
