// The model form (page "add-model"): adds a model, edits one or saves a copy. The first-run
// wizard embeds it with its own success and cancel handlers.
import { useTranslation } from 'react-i18next';
import { inputClass } from './common';
import { Field } from './FormField';
import { useModelForm } from '../hooks/useModelForm';
import { API_PROTOCOLS, isLocalProvider, PROVIDER_LABEL_KEYS, PROVIDERS, type ModelFormParams } from '../models';
import { ModelIdentifierField } from './ModelIdentifierField';

export interface ModelFormProps {
  // Called after a successful save instead of going back.
  onSuccess?(): void;
  // Called by the cancel button instead of going back.
  onCancel?(): void;
  // The starting values; without them the page parameters, without those the defaults.
  editModel?: Partial<ModelFormParams>;
}

export function ModelForm({ onSuccess, onCancel, editModel }: ModelFormProps) {
  const { t } = useTranslation();
  const { state, saving, placeholders, reasoning, custom, anthropic, edit, chooseProtocol, save, errorOf, goBack, storedKey, storedLastFour } =
    useModelForm({ onSuccess, editModel });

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
        <Field id="model-apikey" label="API Key" required={!storedKey && !isLocalProvider(state.provider)} error={errorOf('apiKey')}>
          <input
            id="model-apikey"
            type="password"
            autoComplete="off"
            className={inputClass}
            placeholder={storedKey ? t('settings:apiKeyKeepPlaceholder', { lastFour: storedLastFour }) : 'API Key'}
            value={state.apiKey}
            onChange={(e) => edit('apiKey', e.target.value)}
          />
        </Field>
        <ModelIdentifierField state={state} placeholders={placeholders} error={errorOf('model')} edit={edit} />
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
              className="flex-1 accent-ok-strong"
              value={state.temperature}
              onChange={(e) => edit('temperature', Number(e.target.value))}
            />
            <span className="w-8 text-right text-sm text-fg" data-testid="model-temperature-value">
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
        <Field id="model-context-window" label={t('settings:contextWindow')} hint={t('settings:contextWindowHint')} error={errorOf('contextWindow')}>
          <input
            id="model-context-window"
            type="number"
            min={1}
            step={1}
            className={inputClass}
            placeholder={t('settings:contextWindowPlaceholder')}
            value={state.contextWindow}
            onChange={(e) => edit('contextWindow', e.target.value)}
          />
        </Field>
      </div>
      <div className="flex justify-end gap-2 border-t border-line p-3">
        <button type="button" data-testid="model-form-cancel" className="rounded px-4 py-2 text-sm text-fg-muted hover:bg-control hover:text-fg-hover" onClick={() => (onCancel ? onCancel() : goBack())}>
          {t('common:cancel')}
        </button>
        <button
          type="button"
          data-testid="model-form-save"
          disabled={saving}
          className="rounded bg-ok-deep px-4 py-2 text-sm text-fg-bright hover:bg-ok-strong disabled:cursor-not-allowed disabled:opacity-50"
          onClick={() => void save()}
        >
          {saving ? t('settings:saving') : t('settings:saveModel')}
        </button>
      </div>
    </div>
  );
}
