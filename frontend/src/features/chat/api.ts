// The shell commands of the chat chunk (its service calls are in service/).
import { invoke } from '../../shell';

export type SendKey = 'Enter' | 'Ctrl+Enter';

// The send key of the hotkey settings; "Enter" when it cannot be read.
export const readSendKey = (): Promise<SendKey> =>
  invoke('get_hotkey_config').then(
    (c) => (c?.local?.sendMessage === 'Ctrl+Enter' ? 'Ctrl+Enter' : 'Enter'),
    () => 'Enter',
  );

export const showSidebar = (): Promise<void> => invoke('show_sidebar').then(() => undefined);
