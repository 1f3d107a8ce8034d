// The model form's state: the starting values (the given model, else the page parameters, else the
// defaults), the edits with their errors, the protocol's reasoning options, and the save, which
// adds a model or updates the one being edited.
import { useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useToast } from '../../../components/Toast';
import { useNavigationStore } from '../../../state/navigationStore';
import { localizeBackendError } from '../../../i18n/backendErrors';
import { errorText } from '../errors';
import {
  buildModelConfig,
  formStateFrom,
  providerPlaceholders,
  reasoningOptionsFor,
  resolveProtocol,
  validateModelForm,
  type FieldErrors,
  type FormField,
  type ModelFormParams,
  type ModelFormState,
} from '../models';
import { addModel, updateModel } from '../api';

export function useModelForm({ onSuccess, editModel }: { onSuccess?(): void; editModel?: Partial<ModelFormParams> }) {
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
  const storedLastFour = typeof start?.apiKeyLastFour === 'string' ? start.apiKeyLastFour : '';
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
        await updateModel(model);
        showToast(t('settings:modelUpdated'));
      } else {
        await addModel(model, keyFrom && model.apiKey === undefined ? keyFrom : undefined);
        showToast(t('settings:modelAdded'));
      }
      setSaving(false);
      if (onSuccess) onSuccess();
      else goBack();
    } catch (e) {
      showToast(t('settings:addFailed', { error: localizeBackendError(errorText(e), t) }));
      setSaving(false);
    }
  };

  const errorOf = (field: FormField) => (errors[field] ? t(errors[field]!) : undefined);

  return { state, saving, placeholders, reasoning, custom, anthropic, edit, chooseProtocol, save, errorOf, goBack, storedKey, storedLastFour };
}
