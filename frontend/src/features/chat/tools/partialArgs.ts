// The call's argument text parsed as far as it goes; anything but an object gives {}.
export function partialArgs(text: string): Record<string, unknown> {
  for (const tail of ['', '"}', '}', '"]}', ']}', 'null}', '":null}']) {
    try {
      const v: unknown = JSON.parse(text + tail);
      return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
    } catch {
      // Try the next closing.
    }
  }
  return {};
}
