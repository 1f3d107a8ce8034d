// Model set-up: the configured models as compact cards, and the model form to add one. Next is
// allowed only while at least one model exists.
import { useCallback, useEffect, useRef, useState, type ComponentType } from 'react';
import { useTranslation } from 'react-i18next';
import type { LLMModelConfig } from '../../../state/types';
import { Badge } from '../../settings/components/ModelCard';
import { providerDisplayName } from '../../settings/models';
import { deleteModel, getModels, setDefaultModel, validateModel } from '../../settings/api';

// The form the step embeds for a new model: it calls onSuccess after a save and onCancel from its
// cancel button, in place of its own page navigation.
export interface WizardModelFormProps {
  onSuccess?(): void;
  onCancel?(): void;
}
export type WizardModelForm = ComponentType<WizardModelFormProps>;

// The card's actions by the command each one sends.
const MODEL_ACTIONS = {
  validate_llm_model: validateModel,
  set_default_llm_model: setDefaultModel,
  delete_llm_model: deleteModel,
} as const;
type ModelAction = keyof typeof MODEL_ACTIONS;

export function WizardModelCard({ model, onAction }: { model: LLMModelConfig; onAction(cmd: ModelAction): void }) {
  const { t } = useTranslation('settings');
  const action = 'rounded px-2 py-1 text-xs hover:bg-control-hover';
  return (
    <div className="rounded-lg border border-line bg-card px-3 py-2" data-testid={`model-card-${model.id}`}>
      <div className="flex items-center gap-2">
        <div className="min-w-0 flex-1">
          <div className="truncate text-sm font-medium text-fg-bright">{model.name}</div>
          <div className="text-xs text-fg-muted">{providerDisplayName(model.provider)}</div>
        </div>
        {model.isDefault && <Badge tone="green">{t('defaultBadge')}</Badge>}
        {model.validated ? <Badge tone="green">{t('validatedBadge')}</Badge> : <Badge tone="amber">{t('notValidatedBadge')}</Badge>}
      </div>
      <div className="mt-2 flex gap-1">
        <button type="button" className={`${action} text-fg-muted`} data-testid={`model-validate-${model.id}`} onClick={() => onAction('validate_llm_model')}>
          {t('validateAction')}
        </button>
        {!model.isDefault && (
          <button type="button" className={`${action} text-fg-muted`} data-testid={`model-set-default-${model.id}`} onClick={() => onAction('set_default_llm_model')}>
            {t('setDefault')}
          </button>
        )}
        <button type="button" className={`${action} text-danger`} data-testid={`model-delete-${model.id}`} onClick={() => onAction('delete_llm_model')}>
          {t('deleteModel')}
        </button>
      </div>
    </div>
  );
}

export function LlmConfigStep({ ModelForm, onCanProceed }: { ModelForm: WizardModelForm; onCanProceed(can: boolean): void }) {
  const { t } = useTranslation('wizard');
  const [models, setModels] = useState<LLMModelConfig[]>([]);
  const [loading, setLoading] = useState(true);
  const [loaded, setLoaded] = useState(false);
  const [formOpen, setFormOpen] = useState(false);
  const alive = useRef(true);

  const load = useCallback(async () => {
    setLoading(true);
    let list: LLMModelConfig[] = [];
    try {
      list = await getModels();
    } catch {
      // Counts as no model: Next stays blocked until one is added.
    }
    if (!alive.current) return;
    setModels(list);
    setLoading(false);
    setLoaded(true);
  }, []);

  useEffect(() => {
    alive.current = true;
    void load();
    return () => {
      alive.current = false;
    };
  }, [load]);

  // Blocked on entry until the list has loaded non-empty.
  const canProceed = loaded && models.length > 0;
  useEffect(() => onCanProceed(canProceed), [canProceed, onCanProceed]);

  const act = (cmd: ModelAction, id: string) => {
    MODEL_ACTIONS[cmd](id)
      .then(() => load())
      .catch(() => {
        // The wizard reports nothing; the list stays as shown.
      });
  };

  if (formOpen) {
    return (
      <div data-testid="llm-config-step">
        <ModelForm
          onSuccess={() => {
            setFormOpen(false);
            void load();
          }}
          onCancel={() => setFormOpen(false)}
        />
      </div>
    );
  }

  return (
    <div className="flex flex-col gap-3" data-testid="llm-config-step">
      {loading && <p className="text-center text-sm text-fg-muted">{t('common:loading')}</p>}
      {!loading && models.length === 0 && (
        <div className="py-4 text-center" data-testid="llm-config-empty">
          <p className="text-sm text-fg-soft">{t('llmConfig.noModels')}</p>
          <p className="mt-1 text-xs text-fg-faint">{t('llmConfig.noModelsHint')}</p>
        </div>
      )}
      {models.map((m) => <WizardModelCard key={m.id} model={m} onAction={(cmd) => act(cmd, m.id)} />)}
      <button
        type="button"
        data-testid="llm-config-add-button"
        className="w-full rounded-lg border border-dashed border-control py-2 text-sm text-fg-muted hover:border-control-edge-hover hover:text-fg-hover-bright"
        onClick={() => setFormOpen(true)}
      >
        {t('llmConfig.addModel')}
      </button>
    </div>
  );
}
