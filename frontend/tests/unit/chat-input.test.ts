// The chat's key handling and the text of a failed run.
import { describe, expect, it } from 'vitest';
import { keyAction, type KeyPress } from '../../src/features/chat/tools/keys';
import { isCancellation, readableRunError } from '../../src/features/chat/tools/runError';
import { BlockScanner } from '../../src/features/chat/components/markdown/blocks';

const press = (key: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  key,
  shiftKey: false,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  composing: false,
  ...mods,
});

describe('keys in the chat input', () => {
  const cases: Array<[string, KeyPress, 'Enter' | 'Ctrl+Enter', boolean, string]> = [
    ['Enter sends', press('Enter'), 'Enter', false, 'send'],
    ['Enter while streaming keeps the draft', press('Enter'), 'Enter', true, 'hold'],
    ['Shift+Enter is a line break', press('Enter', { shiftKey: true }), 'Enter', false, 'default'],
    ['Ctrl+Enter is a line break when Enter sends', press('Enter', { ctrlKey: true }), 'Enter', false, 'newline'],
    ['Ctrl+Enter sends when it is the send key', press('Enter', { ctrlKey: true }), 'Ctrl+Enter', false, 'send'],
    ['Cmd+Enter counts as Ctrl+Enter', press('Enter', { metaKey: true }), 'Ctrl+Enter', false, 'send'],
    ['Ctrl+Enter while streaming keeps the draft', press('Enter', { ctrlKey: true }), 'Ctrl+Enter', true, 'hold'],
    ['Enter is a line break when Ctrl+Enter sends', press('Enter'), 'Ctrl+Enter', false, 'default'],
    ['Shift+Enter is a line break with either key', press('Enter', { shiftKey: true }), 'Ctrl+Enter', false, 'default'],
    ['Enter ending a composition is the composition', press('Enter', { composing: true }), 'Enter', false, 'default'],
    ['Escape stops a run', press('Escape'), 'Enter', true, 'stop'],
    ['Escape without a run does nothing of ours', press('Escape'), 'Enter', false, 'default'],
    ['a letter is typed', press('a'), 'Enter', true, 'default'],
  ];
  for (const [name, k, sendKey, running, want] of cases) {
    it(name, () => expect(keyAction(k, sendKey, running)).toBe(want));
  }
});

describe('the text of a failed run', () => {
  const cases: Array<[string, string]> = [
    [
      'start: LLM completion failed: API error 401 Unauthorized: {"error":{"message":"Incorrect API key provided: [REDACTED].","type":"invalid_request_error","code":"invalid_api_key"}}',
      '401 Unauthorized: Incorrect API key provided: [REDACTED].',
    ],
    ['HTTP 500: {"message":"boom"}', '500 Internal Server Error: boom'],
    ['HTTP 429: rate limited', '429 Too Many Requests: rate limited'],
    ['llm|api_error: 401 Unauthorized {"error":{"message":"Bad key"}}', '401 Unauthorized: Bad key'],
    ['LLM request failed: 503 Service Unavailable', '503 Service Unavailable'],
    ['provider said: {"detail":"model not found"}', 'provider said: model not found'],
    ['Agentic loop exceeded maximum iterations (500)', 'Agentic loop exceeded maximum iterations (500)'],
    ['LLM request failed: Could not connect to server', 'LLM request failed: Could not connect to server'],
    ['HTTP 418: {"error":"teapot"}', 'HTTP 418: teapot'],
    ['  ', 'Unknown error'],
  ];
  for (const [raw, shown] of cases) {
    it(raw.slice(0, 60), () => expect(readableRunError(raw)).toBe(shown));
  }

  it('tells the user\'s own stop from a failure', () => {
    expect(isCancellation('Generation cancelled by user')).toBe(true);
    expect(isCancellation('anything', 'cancelled')).toBe(true);
    expect(isCancellation('HTTP 500', 'provider_error')).toBe(false);
  });
});

describe('blocks of a streaming answer', () => {
  const parts = (text: string) => new BlockScanner().blocks(text).map((b) => (b.fence ? `F(${b.fence.lang},${b.fence.closed}):${text.slice(b.fence.bodyStart, b.fence.bodyEnd)}` : text.slice(b.start, b.end)));
  const cases: Array<[string, string, string[]]> = [
    ['paragraphs part at blank lines', 'a\nb\n\nc\n', ['a\nb\n\n', 'c\n']],
    ['an indented line after a blank stays (list item, indented code)', '- a\n\n  more\n\nnext', ['- a\n\n  more\n\n', 'next']],
    ['a fence is its own block, blank lines inside', 'intro\n```js\nx\n\ny\n```\nafter', ['intro\n', 'F(js,true):x\n\ny\n', 'after']],
    ['an open fence runs to the end', 'p\n\n```py\nprint(1)\n\npri', ['p\n\n', 'F(py,false):print(1)\n\npri']],
    ['a longer fence is closed only by as long a one', '````\n```\n````\nz', ['F(,true):```\n', 'z']],
    ['a fence inside a list item does not split it', '- a\n  ```\n  x\n\n  y\n  ```\n- b', ['- a\n  ```\n  x\n\n  y\n  ```\n- b']],
    ['a $$ formula keeps its blank lines', '$$\na\n\nb\n$$\n\nc', ['$$\na\n\nb\n$$\n\n', 'c']],
    ['tildes fence too', '~~~\na\n~~~\n', ['F(,true):a\n']],
    ['a closing line at the very end closes', 'p\n```js\nx\n```', ['p\n', 'F(js,true):x\n']],
  ];
  for (const [name, text, want] of cases) it(name, () => expect(parts(text)).toEqual(want));

  it('fed piece by piece it gives what it gives for the whole text', () => {
    const text = '# T\n\npara one\nline\n\n```ts\nconst a = 1;\n\nconst b = 2;\n```\n- x\n- y\n\n  z\n\n$$\nE\n\n$$\nend\n';
    const whole = new BlockScanner().blocks(text);
    for (const step of [1, 3, 7]) {
      const s = new BlockScanner();
      for (let i = step; i < text.length; i += step) s.blocks(text.slice(0, i));
      expect(s.blocks(text), `step ${step}`).toEqual(whole);
    }
    const s = new BlockScanner();
    s.blocks(text);
    expect(s.blocks('other\n\ntext')).toEqual(new BlockScanner().blocks('other\n\ntext'));
  });
});
