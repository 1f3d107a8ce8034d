// The back-end calls of the settings: the model list, the agent, hotkey and appearance settings,
// the usage-data switch, the engines and their plug-in, and the factory reset. The first-run
// wizard and the sidebar frame read the same records through these. Each call resolves with the
// back end's answer and rejects with its error text.
import { invoke } from '../../shell';
import type { AppearanceSettings } from '../../appearance/apply';
import type { AgentSettings, HotkeySettings, LLMModelInput } from '../../state/types';

export const getModels = () => invoke('get_llm_models');
// A copy sent without a key takes the key of `keyFrom` in the back end.
export const addModel = (model: LLMModelInput, keyFrom?: string) =>
  invoke('add_llm_model', keyFrom ? { model, apiKeyFrom: keyFrom } : { model });
export const updateModel = (model: LLMModelInput) => invoke('update_llm_model', { model });
export const getKeyStatus = () => invoke('get_key_status');
export const deleteModel = (id: string) => invoke('delete_llm_model', { id });
export const validateModel = (id: string) => invoke('validate_llm_model', { id });
export const listLocalModels = (provider: string, baseUrl: string) =>
  invoke('list_local_models', { provider, baseUrl: baseUrl.trim() === '' ? null : baseUrl.trim() });
export const setDefaultModel = (id: string) => invoke('set_default_llm_model', { id });

export const getAgentSettings = () => invoke('get_agent_settings');
export const updateAgentSettings = (settings: AgentSettings) => invoke('update_agent_settings', { settings });

export const getHotkeys = () => invoke('get_hotkey_config');
export const updateHotkeys = (config: HotkeySettings) => invoke('update_hotkey_config', { config });
export const resetHotkeys = () => invoke('reset_hotkey_config');

export const getAppearance = () => invoke('get_appearance_config');
export const updateAppearance = (config: AppearanceSettings) => invoke('update_appearance_config', { config });
export const getSystemFonts = () => invoke('get_system_fonts');

export const getAnalyticsEnabled = () => invoke('get_analytics_enabled');
export const setAnalyticsEnabled = (enabled: boolean) => invoke('set_analytics_enabled', { enabled });

export const detectEngines = () => invoke('detect_ue_installations');
export const checkPlugin = (uePath: string) => invoke('check_plugin_installed', { uePath });

// The factory reset: the ball's placement first, then the first-run flag.
export async function resetAllStores(): Promise<void> {
  await invoke('reset_floatingball_store');
  await invoke('reset_first_run');
}
