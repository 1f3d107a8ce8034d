// The model list (page "llm"): one card per configured model, the add button, and the delete,
// validate and set-default actions of the cards.
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useToast } from '../../../components/Toast';
import { ConfirmDialog } from '../../../components/ConfirmDialog';
import { useNavigationStore, type PageParams } from '../../../state/navigationStore';
import type { KeyStatus, LLMModelConfig } from '../../../state/types';
import { errorText } from '../errors';
import { LoadState } from './common';
import { useSettingsLoad } from '../hooks/useSettingsLoad';
import { ModelCard } from './ModelCard';
import { modelFormParams } from '../models';
import { deleteModel, getKeyStatus, getModels, setDefaultModel, validateModel } from '../api';
import { LLM_MODELS_CHANGED } from '../events';
import { localizeBackendError } from '../../../i18n/backendErrors';

function modelsChanged(): void {
  window.dispatchEvent(new Event(LLM_MODELS_CHANGED));
}

async function loadModels(): Promise<LLMModelConfig[]> {
  const models = await getModels();
  modelsChanged();
  return models;
}

// Says when the saved API keys cannot be read in this run; nothing while they can.
export function KeyStatusNotice() {
  const { t } = useTranslation();
  const [status, setStatus] = useState<KeyStatus | null>(null);
  useEffect(() => {
    let alive = true;
    getKeyStatus().then(
      (s) => alive && setStatus(s),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);
  if (!status || status.state === 'ok') return null;
  return (
    <p role="alert" data-testid="key-status-notice" className="mx-3 mt-3 rounded-md bg-warn-dim/40 px-3 py-2 text-xs text-warn">
      {status.state === 'wrongKey' ? t('settings:keysWrongKey') : t('settings:keysUnusable', { detail: status.detail })}
    </p>
  );
}

export function ModelListPage() {
  const { t } = useTranslation();
  const { showToast } = useToast();
  const navigate = useNavigationStore((s) => s.navigate);
  const { data: models, loading, error, reload, setData } = useSettingsLoad(loadModels);
  const [pendingDelete, setPendingDelete] = useState<string | null>(null);
  // Models whose check is under way; their validate button waits, so one click is one check.
  const [validating, setValidating] = useState<ReadonlySet<string>>(new Set());
  const running = useRef(new Set<string>());

  const confirmDelete = async () => {
    const id = pendingDelete;
    if (id === null) return;
    try {
      await deleteModel(id);
      setData((list) => list.filter((m) => m.id !== id));
      modelsChanged();
      showToast(t('settings:modelDeleted'));
    } catch (e) {
      showToast(t('settings:deleteFailed', { error: errorText(e) }));
    }
    setPendingDelete(null);
  };

  const validate = async (id: string) => {
    if (running.current.has(id)) return;
    running.current.add(id);
    setValidating(new Set(running.current));
    try {
      const result = await validateModel(id);
      if (result.valid) {
        // What the check found about tool calls, when it found anything, goes on the card and to
        // the chat's model picker.
        const toolCalls = typeof result.toolCalls === 'boolean' ? { toolCalls: result.toolCalls } : {};
        setData((list) => list.map((m) => (m.id === id ? { ...m, validated: true, ...toolCalls } : m)));
        modelsChanged();
        showToast(t('settings:validateSuccess'));
      } else {
        showToast(t('settings:validateFailed', { error: result.error ? localizeBackendError(result.error, t) : t('settings:unknownError') }));
      }
    } catch (e) {
      showToast(t('settings:validateFailed', { error: localizeBackendError(errorText(e), t) }));
    } finally {
      running.current.delete(id);
      setValidating(new Set(running.current));
    }
  };

  const setDefault = async (id: string) => {
    try {
      await setDefaultModel(id);
      setData((list) => list.map((m) => ({ ...m, isDefault: m.id === id })));
      modelsChanged();
      showToast(t('settings:setDefaultSuccess'));
    } catch (e) {
      showToast(t('settings:setDefaultFailed', { error: errorText(e) }));
    }
  };

  const openForm = (model: LLMModelConfig, mode: 'edit' | 'duplicate') =>
    navigate('add-model', modelFormParams(model, mode) as unknown as PageParams);

  return (
    <div data-testid="llm-page" className="flex h-full flex-col">
      <KeyStatusNotice />
      {loading || error !== null || models === null ? (
        <LoadState loading={loading} error={error} errorKey="common:loadFailed" onRetry={reload} />
      ) : (
        <>
          <div className="flex-1 space-y-2 overflow-auto p-3">
            {models.length === 0 ? (
              <p className="flex h-full items-center justify-center text-center text-sm text-fg-muted" data-testid="no-models">
                {t('settings:noModels')}
              </p>
            ) : (
              models.map((m) => (
                <ModelCard
                  key={m.id}
                  model={m}
                  validating={validating.has(m.id)}
                  onValidate={(id) => void validate(id)}
                  onEdit={(model) => openForm(model, 'edit')}
                  onDuplicate={(model) => openForm(model, 'duplicate')}
                  onSetDefault={(id) => void setDefault(id)}
                  onDelete={setPendingDelete}
                />
              ))
            )}
          </div>
          <div className="p-3">
            <button type="button" data-testid="add-model-button" className="w-full rounded-md bg-ok-deep py-2 text-sm text-fg-bright hover:bg-ok-strong" onClick={() => navigate('add-model')}>
              {t('settings:addModel')}
            </button>
          </div>
        </>
      )}
      <ConfirmDialog
        open={pendingDelete !== null}
        title={t('settings:deleteModelTitle')}
        content={t('settings:deleteModelContent')}
        onConfirm={() => void confirmDelete()}
        onCancel={() => setPendingDelete(null)}
      />
    </div>
  );
}
