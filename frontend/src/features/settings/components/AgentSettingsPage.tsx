// The agent page: the iteration limit of a chat run and the language the copilot answers in.
// Changes are saved 300 ms after the last one, and at once when the page is left.
import { useTranslation } from 'react-i18next';
import { useToast } from '../../../components/Toast';
import type { AgentSettings } from '../../../state/types';
import { errorText } from '../errors';
import { fieldLabel, hintText, inputClass, LoadState, sectionHeading } from './common';
import { savesSettled } from '../saving';
import { useDebouncedSave } from '../hooks/useDebouncedSave';
import { useSettingsLoad } from '../hooks/useSettingsLoad';
import { getAgentSettings, updateAgentSettings } from '../api';
import { AlwaysAllowRules, ToolAuditList } from '../../approvals/components/ToolRules';
import { AGENT_SETTINGS_CHANGED } from '../events';

const RESPONSE_LANGUAGES = [
  { value: 'system', label: 'settings:followUILanguage' },
  { value: 'zh-CN', label: '简体中文' },
  { value: 'zh-TW', label: '繁體中文' },
  { value: 'en', label: 'English' },
] as const;

// The typed iteration limit, clamped to 1..1000; null for text that does not start with a number.
export function parseIterations(text: string): number | null {
  const n = Number.parseInt(text, 10);
  if (Number.isNaN(n)) return null;
  return Math.min(1000, Math.max(1, n));
}

const loadAgent = async () => {
  await savesSettled('agent');
  return getAgentSettings();
};

export function AgentSettingsPage() {
  const { t } = useTranslation();
  const { showToast } = useToast();
  const { data, loading, error, reload, setData } = useSettingsLoad(loadAgent);
  const scheduleSave = useDebouncedSave<AgentSettings>('agent', async (settings) => {
    try {
      await updateAgentSettings(settings);
      showToast(t('settings:agentSaved'));
      window.dispatchEvent(new CustomEvent(AGENT_SETTINGS_CHANGED, { detail: settings }));
    } catch (e) {
      showToast(t('common:saveFailed', { error: errorText(e) }));
    }
  });

  const change = (patch: Partial<AgentSettings>) => {
    if (!data) return;
    const next = { ...data, ...patch };
    setData(() => next);
    scheduleSave(next);
  };

  return (
    <div data-testid="agent-page">
      {loading || error !== null || data === null ? (
        <LoadState loading={loading} error={error} errorKey="common:loadConfigFailed" onRetry={reload} />
      ) : (
        <section className="space-y-4 p-4">
          <h3 className={sectionHeading}>{t('settings:basicSettings')}</h3>
          <div>
            <label htmlFor="max-iterations" className={fieldLabel}>
              {t('settings:maxIterations')}
            </label>
            <input
              id="max-iterations"
              type="number"
              min={1}
              max={1000}
              className={inputClass}
              value={data.maxAgenticIterations ?? 50}
              onChange={(e) => {
                const n = parseIterations(e.target.value);
                if (n !== null) change({ maxAgenticIterations: n });
              }}
            />
            <p className={hintText}>{t('settings:maxIterationsHint')}</p>
          </div>
          <div>
            <label htmlFor="response-language" className={fieldLabel}>
              {t('settings:responseLanguage')}
            </label>
            <select
              id="response-language"
              data-testid="response-language-select"
              className={inputClass}
              value={data.responseLanguage ?? 'system'}
              onChange={(e) => change({ responseLanguage: e.target.value })}
            >
              {RESPONSE_LANGUAGES.map((l) => (
                <option key={l.value} value={l.value}>
                  {l.label.startsWith('settings:') ? t(l.label) : l.label}
                </option>
              ))}
            </select>
            <p className={hintText}>{t('settings:responseLanguageHint')}</p>
          </div>
        </section>
      )}
      {!loading && error === null && data !== null && (
        <>
          <AlwaysAllowRules rules={data.alwaysAllowTools ?? []} onStored={(s) => setData((d) => d && { ...d, alwaysAllowTools: s.alwaysAllowTools ?? [] })} />
          <ToolAuditList />
        </>
      )}
    </div>
  );
}
