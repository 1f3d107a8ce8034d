// The model field of the model form. For a local model server it also offers the server's models
// in a list (typing any other name stays possible) and, for that server, its address (optional:
// empty means the server's usual one).
import { useTranslation } from 'react-i18next';
import { inputClass } from './common';
import { Field } from './FormField';
import { useLocalModels } from '../hooks/useLocalModels';
import { isLocalProvider, type ModelFormState, type Placeholders } from '../models';

interface Props {
  state: ModelFormState;
  placeholders: Placeholders;
  error?: string;
  edit(field: keyof ModelFormState, value: string): void;
}

export function ModelIdentifierField({ state, placeholders, error, edit }: Props) {
  const { t } = useTranslation();
  const local = isLocalProvider(state.provider);
  const offered = useLocalModels(state.provider, state.baseUrl);
  const hint = offered === null ? undefined : offered.length > 0 ? t('settings:localModelsFound') : t('settings:localModelsNone');
  return (
    <>
      {local && (
        <Field id="model-baseurl" label={t('settings:baseUrl')}>
          <input id="model-baseurl" type="text" className={inputClass} placeholder={placeholders.baseUrl ?? ''} value={state.baseUrl} onChange={(e) => edit('baseUrl', e.target.value)} />
        </Field>
      )}
      <Field id="model-identifier" label={t('settings:modelIdentifier')} required error={error} hint={hint}>
        <input
          id="model-identifier"
          type="text"
          className={inputClass}
          placeholder={placeholders.model}
          value={state.model}
          list={offered && offered.length > 0 ? 'model-identifier-offered' : undefined}
          autoComplete="off"
          onChange={(e) => edit('model', e.target.value)}
        />
        {offered && offered.length > 0 && (
          <datalist id="model-identifier-offered" data-testid="local-models">
            {offered.map((name) => (
              <option key={name} value={name} />
            ))}
          </datalist>
        )}
      </Field>
    </>
  );
}
