// The model form (page "add-model"): adds a model, edits one or saves a copy. The first-run
// wizard embeds it with its own success and cancel handlers.
import { useMemo, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { invoke } from '../../shell';
import { useToast } from '../../components/Toast';
import { useNavigationStore } from '../../state/navigationStore';
import { errorText, fieldLabel, hintText, inputClass } from './common';
import {
  API_PROTOCOLS,
  buildModelConfig,
  formStateFrom,
  PROVIDER_LABEL_KEYS,
  PROVIDERS,
  providerPlaceholders,
  reasoningOptionsFor,
  resolveProtocol,
  validateModelForm,
  type FieldErrors,
  type FormField,
  type ModelFormParams,
  type ModelFormState,
} from './models';

export interface ModelFormProps {
  // Called after a successful save instead of going back.
  onSuccess?(): void;
  // Called by the cancel button instead of going back.
  onCancel?(): void;
  // The starting values; without them the page parameters, without those the defaults.
  editModel?: Partial<ModelFormParams>;
}

function Required() {
  return <span className="ml-0.5 text-red-500">*</span>;
}

function Field({ id, label, required, hint, error, children }: { id: string; label: string; required?: boolean; hint?: string; error?: string; children: ReactNode }) {
  return (
    <div className="mb-4">
      <label htmlFor={id} className={fieldLabel}>
        {label}
        {required && <Required />}
      </label>
      {children}
      {hint && <p className={hintText}>{hint}</p>}
      {error && (
        <p className="mt-1 text-xs text-red-500" data-testid={`${id}-error`}>
          {error}
        </p>
      )}
    </div>
  );
}

export function ModelForm({ onSuccess, onCancel, editModel }: ModelFormProps) {
  const { t } = useTranslation();
  const { showToast } = useToast();
  const goBack = useNavigationStore((s) => s.goBack);
  const pageParams = useNavigationStore((s) => s.pageParams);
  // The starting values are read once: later changes of the page parameters are not this form's.
  const [start] = useState<Partial<ModelFormParams> | null>(() => editModel ?? (pageParams as Partial<ModelFormParams> | null));
  const [state, setState] = useState<ModelFormState>(() => formStateFrom(start));
  const [errors, setErrors] = useState<FieldErrors>({});
  const [saving, setSaving] = useState(false);
  const startId = typeof start?.id === 'string' ? start.id : '';
  const editing = startId !== '';
  // The model (or the one copied) has a key in the back end: an empty field keeps it.
  const storedKey = start?.hasApiKey === true;
  const keyFrom = !editing && storedKey && typeof start?.keyFrom === 'string' ? start.keyFrom : undefined;

  const protocol = resolveProtocol(state.provider, state.apiProtocol);
  const placeholders = providerPlaceholders(state.provider, state.apiProtocol);
  const reasoning = useMemo(() => reasoningOptionsFor(protocol), [protocol]);
  const custom = state.provider === 'custom';
  const anthropic = protocol === 'anthropic';

  const edit = (field: keyof ModelFormState, value: string | number) => {
    setState((s) => ({ ...s, [field]: value }));
    if (field in errors) {
      setErrors((e) => {
        const next = { ...e };
        delete next[field as FormField];
        return next;
      });
    }
  };

  const chooseProtocol = (value: string) => {
    setState((s) => {
      const options = reasoningOptionsFor(resolveProtocol(s.provider, value));
      const keep = options.some((o) => o.value === s.reasoningEffort);
      return { ...s, apiProtocol: value, reasoningEffort: keep ? s.reasoningEffort : 'none' };
    });
  };

  const save = async () => {
    const found = validateModelForm(state, storedKey);
    setErrors(found);
    if (Object.keys(found).length > 0) return;
    setSaving(true);
    const model = buildModelConfig(state, editing ? startId : '', editing ? start : null);
    try {
      if (editing) {
        await invoke('update_llm_model', { model });
        showToast(t('settings:modelUpdated'));
      } else {
        await invoke('add_llm_model', keyFrom && model.apiKey === undefined ? { model, apiKeyFrom: keyFrom } : { model });
        showToast(t('settings:modelAdded'));
      }
      setSaving(false);
      if (onSuccess) onSuccess();
      else goBack();
    } catch (e) {
      showToast(t('settings:addFailed', { error: errorText(e) }));
      setSaving(false);
    }
  };

  const errorOf = (field: FormField) => (errors[field] ? t(errors[field]!) : undefined);

  return (
    <div data-testid="add-model-form" className="flex h-full flex-col">
      <div className="flex-1 overflow-auto p-4">
        <Field id="model-name" label={t('settings:modelName')} required error={errorOf('name')}>
          <input id="model-name" type="text" className={inputClass} placeholder={t('settings:modelNamePlaceholder')} value={state.name} onChange={(e) => edit('name', e.target.value)} />
        </Field>
        <Field id="model-provider" label="Provider">
          <select id="model-provider" className={inputClass} value={state.provider} onChange={(e) => edit('provider', e.target.value)}>
            {PROVIDERS.map((p) => (
              <option key={p} value={p}>
                {t(PROVIDER_LABEL_KEYS[p])}
              </option>
            ))}
          </select>
        </Field>
        <Field id="model-apikey" label="API Key" required={!storedKey} error={errorOf('apiKey')}>
          <input
            id="model-apikey"
            type="password"
            autoComplete="off"
            className={inputClass}
            placeholder={storedKey ? t('settings:apiKeyKeepPlaceholder', { lastFour: start?.apiKeyLastFour ?? '' }) : 'API Key'}
            value={state.apiKey}
            onChange={(e) => edit('apiKey', e.target.value)}
          />
        </Field>
        <Field id="model-identifier" label={t('settings:modelIdentifier')} required error={errorOf('model')}>
          <input id="model-identifier" type="text" className={inputClass} placeholder={placeholders.model} value={state.model} onChange={(e) => edit('model', e.target.value)} />
        </Field>
        {custom && (
          <>
            <Field id="model-baseurl" label={t('settings:baseUrl')} required error={errorOf('baseUrl')}>
              <input id="model-baseurl" type="text" className={inputClass} placeholder={placeholders.baseUrl ?? ''} value={state.baseUrl} onChange={(e) => edit('baseUrl', e.target.value)} />
            </Field>
            <Field id="model-api-protocol" label={t('settings:apiProtocol')} hint={t('settings:apiProtocolHint')}>
              <select id="model-api-protocol" className={inputClass} value={state.apiProtocol} onChange={(e) => chooseProtocol(e.target.value)}>
                {API_PROTOCOLS.map((p) => (
                  <option key={p.value} value={p.value}>
                    {t(p.label)}
                  </option>
                ))}
              </select>
            </Field>
            {reasoning.length > 0 && (
              <Field id="model-reasoning-effort" label={t('settings:reasoningEffort')} hint={t('settings:reasoningEffortHint')}>
                <select id="model-reasoning-effort" className={inputClass} value={state.reasoningEffort} onChange={(e) => edit('reasoningEffort', e.target.value)}>
                  {reasoning.map((o) => (
                    <option key={o.value} value={o.value}>
                      {t(o.label)}
                    </option>
                  ))}
                </select>
              </Field>
            )}
          </>
        )}
        <Field id="model-temperature" label={t('settings:temperature')} hint={t('settings:temperatureHint')}>
          <div className="flex items-center gap-3">
            <input
              id="model-temperature"
              type="range"
              min={0}
              max={2}
              step={0.1}
              className="flex-1 accent-green-500"
              value={state.temperature}
              onChange={(e) => edit('temperature', Number(e.target.value))}
            />
            <span className="w-8 text-right text-sm text-[#F8FAFC]" data-testid="model-temperature-value">
              {state.temperature.toFixed(1)}
            </span>
          </div>
        </Field>
        <Field
          id="model-max-tokens"
          label={t('settings:maxTokens')}
          required={anthropic}
          hint={t(anthropic ? 'settings:maxTokensAnthropicHint' : 'settings:maxTokensHint')}
          error={errorOf('maxTokens')}
        >
          <input
            id="model-max-tokens"
            type="number"
            min={1}
            className={inputClass}
            placeholder={t(anthropic ? 'settings:maxTokensRequiredPlaceholder' : 'settings:maxTokensPlaceholder')}
            value={state.maxTokens}
            onChange={(e) => edit('maxTokens', e.target.value)}
          />
        </Field>
      </div>
      <div className="flex justify-end gap-2 border-t border-[#334155] p-3">
        <button type="button" data-testid="model-form-cancel" className="rounded px-4 py-2 text-sm text-[#94A3B8] hover:bg-[#475569] hover:text-[#F8FAFC]" onClick={() => (onCancel ? onCancel() : goBack())}>
          {t('common:cancel')}
        </button>
        <button
          type="button"
          data-testid="model-form-save"
          disabled={saving}
          className="rounded bg-green-600 px-4 py-2 text-sm text-white hover:bg-green-500 disabled:cursor-not-allowed disabled:opacity-50"
          onClick={() => void save()}
        >
          {saving ? t('settings:saving') : t('settings:saveModel')}
        </button>
      </div>
    </div>
  );
}
