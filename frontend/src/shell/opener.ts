// Opening an address in the user's default browser. The shell accepts only mailto:, tel:, http:
// and https: addresses; anything else is refused and the promise rejects with its error text.
import { invoke } from './core';

export function openUrl(url: string): Promise<void> {
  return invoke('plugin:opener|open_url', { url });
}
