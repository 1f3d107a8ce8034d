// One configured model in the list: a header that folds the details open, the badges, and the
// row of actions.
import { useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import type { LLMModelConfig } from '../../../state/types';
import { ChevronDownIcon, ChevronRightIcon } from '../../../components/icons';
import { maskApiKey, providerDisplayName } from '../models';

export interface ModelCardProps {
  model: LLMModelConfig;
  // A check of this model is under way: its validate button waits for the answer.
  validating: boolean;
  onValidate(id: string): void;
  onEdit(model: LLMModelConfig): void;
  onDuplicate(model: LLMModelConfig): void;
  onSetDefault(id: string): void;
  onDelete(id: string): void;
}

export function Badge({ tone, children }: { tone: 'green' | 'amber'; children: ReactNode }) {
  const colours = tone === 'green' ? 'bg-ok-dim/40 text-ok' : 'bg-warn-dim/40 text-warn';
  return <span className={`shrink-0 rounded px-1.5 py-0.5 text-xs ${colours}`}>{children}</span>;
}

const actionBase = 'rounded px-2 py-1 text-xs bg-line hover:bg-control disabled:cursor-not-allowed disabled:opacity-50';
const actionButton = `${actionBase} text-fg`;

export function ModelCard({ model, validating, onValidate, onEdit, onDuplicate, onSetDefault, onDelete }: ModelCardProps) {
  const { t } = useTranslation();
  const [expanded, setExpanded] = useState(false);
  const validateLabel = t('settings:validateAction');
  const editLabel = t('settings:editModel');
  const duplicateLabel = t('settings:duplicateModel');
  const setDefaultLabel = t('settings:setDefault');
  const deleteLabel = t('settings:deleteModel');
  return (
    <div
      data-testid={`model-card-${model.id}`}
      data-expanded={expanded ? 'true' : 'false'}
      className={`rounded-lg border border-line bg-card transition-opacity ${model.isDefault ? 'opacity-100' : 'opacity-50 hover:opacity-100'}`}
    >
      <button type="button" data-testid="model-card-toggle" aria-expanded={expanded} className="flex w-full items-center gap-2 px-3 py-2 text-left" onClick={() => setExpanded((e) => !e)}>
        <span className="shrink-0 text-fg-muted">{expanded ? <ChevronDownIcon /> : <ChevronRightIcon />}</span>
        <span className="min-w-0 flex-1">
          <span className="block truncate text-sm font-medium text-fg" data-testid="model-card-name">
            {model.name}
          </span>
          <span className="block text-xs text-fg-muted" data-testid="model-card-provider">
            {providerDisplayName(model.provider)}
          </span>
          {model.toolCalls !== undefined && (
            <span className={`block text-xs ${model.toolCalls ? 'text-fg-muted' : 'text-chat-notice'}`} data-testid="model-card-tools">
              {t(model.toolCalls ? 'settings:toolsSupported' : 'settings:toolsNotSupported')}
            </span>
          )}
        </span>
        {model.isDefault && <Badge tone="green">{t('settings:defaultBadge')}</Badge>}
        {model.validated ? <Badge tone="green">{t('settings:validatedBadge')}</Badge> : <Badge tone="amber">{t('settings:notValidatedBadge')}</Badge>}
      </button>
      {expanded && (
        <div className="space-y-1 border-t border-line px-3 py-2 text-xs text-fg-muted" data-testid="model-card-details">
          <div>{t('settings:modelLabel', { model: model.model })}</div>
          <div className="flex items-center gap-1">
            <span data-testid="model-card-key">API Key: {model.hasApiKey ? maskApiKey(model) : t('settings:apiKeyNotSet')}</span>
          </div>
          {model.baseUrl ? <div>{t('settings:apiUrlLabel', { url: model.baseUrl })}</div> : null}
          <div>Temperature: {String(model.temperature)}</div>
          {model.maxTokens !== null && model.maxTokens !== undefined && <div>Max Tokens: {model.maxTokens}</div>}
        </div>
      )}
      <div role="group" aria-label={t('settings:modelActions')} className="flex flex-wrap gap-1.5 border-t border-line px-3 py-2">
        <button type="button" aria-label={validateLabel} className={actionButton} disabled={validating} aria-busy={validating} onClick={() => onValidate(model.id)}>
          {validateLabel}
        </button>
        <button type="button" aria-label={editLabel} className={actionButton} onClick={() => onEdit(model)}>
          {editLabel}
        </button>
        <button type="button" aria-label={duplicateLabel} className={actionButton} onClick={() => onDuplicate(model)}>
          {duplicateLabel}
        </button>
        {!model.isDefault && (
          <button type="button" aria-label={setDefaultLabel} className={actionButton} onClick={() => onSetDefault(model.id)}>
            {setDefaultLabel}
          </button>
        )}
        <button type="button" aria-label={deleteLabel} className={`${actionBase} text-danger-action`} onClick={() => onDelete(model.id)}>
          {deleteLabel}
        </button>
      </div>
    </div>
  );
}
