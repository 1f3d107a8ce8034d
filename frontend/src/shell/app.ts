// Facts about the application itself.
import { invoke } from './core';

// The application's version text, for example "0.1.0".
export function getVersion(): Promise<string> {
  return invoke('plugin:app|version');
}
