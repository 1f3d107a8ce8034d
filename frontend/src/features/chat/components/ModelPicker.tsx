// The model of the conversation, in the input bar: the next message goes to the picked model. The
// pick belongs to the conversation (a new chat starts on the default) and leaves the default as
// it is. Shown only when there is more than one model to pick from. A model that validation found
// unable to call tools gets a notice: the service only chats with it.
import { useTranslation } from 'react-i18next';
import { useModelPickStore } from '../state/modelPick';
import { conversationModel, useModels } from '../state/conversationModel';

export function ModelPicker() {
  const { t } = useTranslation();
  const models = useModels();
  const modelId = useModelPickStore((s) => s.modelId);
  const pick = useModelPickStore((s) => s.pick);
  const current = conversationModel(models, modelId);
  if (!current) return null;
  const fallback = models.find((m) => m.isDefault) ?? models[0];
  const shown = current.id;
  const notice =
    current.toolCalls === false ? (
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
