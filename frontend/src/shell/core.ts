// The typed command call: `invoke` checks the name and the arguments against `AppCommands`
// (commands.ts) and hands the message to the bridge (bridge.ts).
import { send } from './bridge';
import type { CommandName, CommandResult, InvokeArgs } from './commands';

// Invokes a back-end command by name. Resolves with its JSON value (null when it has none);
// rejects with the back end's error text (a string), also when the shell refused the call.
export function invoke<K extends CommandName>(cmd: K, ...rest: InvokeArgs<K>): Promise<CommandResult<K>> {
  return send(cmd, rest[0] ?? {}) as Promise<CommandResult<K>>;
}
