// Ending or restarting the whole program (the update page's quit and restart).
import { invoke } from './core';

// Asks the shell to end the process with `code`; the page normally never sees the answer.
export function exit(code = 0): Promise<void> {
  return invoke('plugin:process|exit', { code });
}

// Asks the shell to start the program anew and end this process.
export function relaunch(): Promise<void> {
  return invoke('plugin:process|restart');
}
