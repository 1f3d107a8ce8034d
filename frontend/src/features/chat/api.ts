// The shell commands of the chat chunk (its service calls are in service/).
import { invoke } from '../../shell';
import type { LLMModelConfig } from '../../state/types';

export type SendKey = 'Enter' | 'Ctrl+Enter';

// The send key of the hotkey settings; "Enter" when it cannot be read.
export const readSendKey = (): Promise<SendKey> =>
  invoke('get_hotkey_config').then(
    (c) => (c?.local?.sendMessage === 'Ctrl+Enter' ? 'Ctrl+Enter' : 'Enter'),
    () => 'Enter',
  );

export const showSidebar = (): Promise<void> => invoke('show_sidebar').then(() => undefined);

// The configured models, for the input bar's model picker; none when they cannot be read.
export const readModels = (): Promise<LLMModelConfig[]> => invoke('get_llm_models').then((m) => m, () => []);
