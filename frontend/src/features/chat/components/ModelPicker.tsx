// The model of the conversation, in the input bar: the next message goes to the picked model. The
// pick belongs to the conversation (a new chat starts on the default) and leaves the default as
// it is. Shown only when there is more than one model to pick from. A model that validation found
// unable to call tools gets a notice: the service only chats with it.
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { LLMModelConfig } from '../../../state/types';
import { LLM_MODELS_CHANGED } from '../../settings/events';
import { readModels } from '../api';
import { useModelPickStore } from '../state/modelPick';

export function ModelPicker() {
  const { t } = useTranslation();
  const [models, setModels] = useState<LLMModelConfig[]>([]);
  const modelId = useModelPickStore((s) => s.modelId);
  const pick = useModelPickStore((s) => s.pick);
  useEffect(() => {
    let live = true;
    const read = () => void readModels().then((m) => live && setModels(m));
    read();
    window.addEventListener(LLM_MODELS_CHANGED, read);
    return () => {
      live = false;
      window.removeEventListener(LLM_MODELS_CHANGED, read);
    };
  }, []);
  if (models.length === 0) return null;
  const fallback = models.find((m) => m.isDefault) ?? models[0];
  // A picked model since removed falls back to the default, as the service does.
  const shown = models.some((m) => m.id === modelId) ? modelId! : fallback.id;
  const notice =
    models.find((m) => m.id === shown)?.toolCalls === false ? (
      <p className="w-full text-chat-notice" role="note" data-testid="chat-tools-notice">
        {t('common:toolsNotSupportedNotice')}
      </p>
    ) : null;
  if (models.length < 2) return notice;
  return (
    <>
      <div className="flex items-center gap-2">
        <label htmlFor="chat-model">{t('common:modelPickerLabel')}</label>
        <select
          id="chat-model"
          data-testid="chat-model-picker"
          value={shown}
          onChange={(e) => pick(e.target.value === fallback.id ? null : e.target.value)}
          className="max-w-[12rem] truncate rounded-md border border-control bg-page px-2 py-1 text-xs text-fg"
        >
          {models.map((m) => (
            <option key={m.id} value={m.id}>
              {m.id === fallback.id ? t('common:modelPickerDefault', { name: m.name }) : m.name}
            </option>
          ))}
        </select>
      </div>
      {notice}
    </>
  );
}
