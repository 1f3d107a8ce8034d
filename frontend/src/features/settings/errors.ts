// The text shown for a failed command.

// A command rejects with the back end's text; anything else thrown is shown by its message.
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === 'string' ? e : String(e);
}
