// The language the copilot answers in ("system" follows the interface): read at start, then
// taken from the agent page's saves.
import { useEffect, useState } from 'react';
import type { AgentSettings } from '../../../state/types';
import { getAgentSettings } from '../../settings/api';
import { AGENT_SETTINGS_CHANGED } from '../../settings/events';

export function useResponseLanguage(): string {
  const [language, setLanguage] = useState('system');
  useEffect(() => {
    let running = true;
    getAgentSettings()
      .then((s) => {
        if (running && s.responseLanguage) setLanguage(s.responseLanguage);
      })
      .catch(() => {
        // The interface language is used.
      });
    const onChange = (e: Event) => {
      const lang = (e as CustomEvent<AgentSettings | undefined>).detail?.responseLanguage;
      if (lang) setLanguage(lang);
    };
    window.addEventListener(AGENT_SETTINGS_CHANGED, onChange);
    return () => {
      running = false;
      window.removeEventListener(AGENT_SETTINGS_CHANGED, onChange);
    };
  }, []);
  return language;
}
