// The text a failed run shows. The service passes the provider's failure on, often as a prefix,
// an HTTP status and the provider's JSON body ("API error 401 Unauthorized: {"error": {...}}");
// the chat shows the status in words and the provider's own message, never the raw body.

const REASONS: Record<number, string> = {
  400: 'Bad Request',
  401: 'Unauthorized',
  402: 'Payment Required',
  403: 'Forbidden',
  404: 'Not Found',
  408: 'Request Timeout',
  413: 'Payload Too Large',
  422: 'Unprocessable Entity',
  429: 'Too Many Requests',
  500: 'Internal Server Error',
  502: 'Bad Gateway',
  503: 'Service Unavailable',
  504: 'Gateway Timeout',
};

const CANCELLED_MESSAGE = 'Generation cancelled by user';

// Whether a run's error is the answer to the user's own stop.
export function isCancellation(message: string, code?: string): boolean {
  return (code !== undefined && /cancel/i.test(code)) || message.trim() === CANCELLED_MESSAGE;
}

function textOf(v: unknown): string | undefined {
  return typeof v === 'string' && v.trim() !== '' ? v.trim() : undefined;
}

// The message a provider's JSON body carries, in the shapes the common services use.
function providerMessage(body: unknown): string | undefined {
  if (typeof body !== 'object' || body === null) return textOf(body);
  const o = body as Record<string, unknown>;
  const error = o.error;
  if (typeof error === 'object' && error !== null) {
    const m = textOf((error as Record<string, unknown>).message);
    if (m) return m;
  }
  return textOf(error) ?? textOf(o.message) ?? textOf(o.detail) ?? textOf(o.msg);
}

// The JSON body at the end of the text and where it starts, if there is one.
function trailingJson(text: string): { at: number; value: unknown } | null {
  let at = text.indexOf('{');
  for (let tries = 0; at !== -1 && tries < 16; tries++) {
    try {
      return { at, value: JSON.parse(text.slice(at)) };
    } catch {
      at = text.indexOf('{', at + 1);
    }
  }
  return null;
}

export function readableRunError(message: string): string {
  const text = message.trim();
  if (text === '') return 'Unknown error';
  const json = trailingJson(text);
  const head = (json ? text.slice(0, json.at) : text).replace(/[\s:]+$/, '');
  const said = json ? providerMessage(json.value) : undefined;
  // A status is a 4xx or 5xx number after "HTTP", "status" or "error", or one followed by its
  // reason phrase; a bare number elsewhere (a limit, a count) is none.
  const statuses = [
    ...head.matchAll(/(?:\b(?:HTTP|status|error)\s*:?\s*([45]\d\d)\b|\b([45]\d\d)(?=\s+[A-Z][a-z]))(?:\s+([A-Z][A-Za-z'-]*(?: [A-Z][A-Za-z'-]*)*))?/gi),
  ].filter((m) => m[1] !== undefined || m[2] !== undefined);
  const last = statuses.at(-1);
  if (last) {
    const status = Number(last[1] ?? last[2]);
    const reason = last[3] ?? REASONS[status];
    const words = reason ? `${status} ${reason}` : `HTTP ${status}`;
    if (said) return `${words}: ${said}`;
    const rest = head.slice((last.index ?? 0) + last[0].length).replace(/^[\s:]+/, '');
    return rest ? `${words}: ${rest}` : words;
  }
  if (said) return head ? `${head}: ${said}` : said;
  return text;
}
