// The back-end calls the chat makes before its chunk is there: the copilot service's port, its
// ready event, and the configured models.
import { invoke, listen } from '../../../shell';

export const COPILOT_SERVER_READY = 'copilot-server-ready';

// The port, or null while the service has none.
export const queryServerPort = (): Promise<number | null> =>
  invoke('get_copilot_server_port').then((p) => (typeof p === 'number' ? p : null), () => null);

export const listenServerReady = (onPort: (port: number) => void): Promise<() => void> =>
  listen<number>(COPILOT_SERVER_READY, (p) => {
    if (typeof p === 'number') onPort(p);
  });

export const readModelCount = (): Promise<number> => invoke('get_llm_models').then((models) => models.length);
