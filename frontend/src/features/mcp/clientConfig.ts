// The ready-to-paste client configurations: the common `mcpServers` JSON form, over HTTP with
// the bearer token, and the stdio form for clients that only start local commands.

export const SERVER_NAME = 'drovelith';

export function httpConfig(url: string, token: string): string {
  return JSON.stringify({ mcpServers: { [SERVER_NAME]: { url, headers: { Authorization: `Bearer ${token}` } } } }, null, 2);
}

export function stdioConfig(command = 'drovelith'): string {
  return JSON.stringify({ mcpServers: { [SERVER_NAME]: { command, args: ['mcp-stdio'] } } }, null, 2);
}

// A port as the page's field holds it: a whole number 1-65535, else null.
export function parsePort(text: string): number | null {
  if (!/^\d{1,5}$/.test(text.trim())) return null;
  const port = Number(text.trim());
  return port >= 1 && port <= 65535 ? port : null;
}

// The arguments of a call in one short line for the activity list.
export function argsSummary(args: Record<string, unknown>, limit = 80): string {
  const text = JSON.stringify(args);
  return text.length <= limit ? text : `${text.slice(0, limit - 1)}…`;
}
