// A scripted OpenAI-style provider on 127.0.0.1 for the desktop program's chat, and the settings
// that point the program at it (settings.json with one default model, secrets.enc with its key
// sealed under the key given in DROVELITH_SECRETS_KEY, the first run marked done). Every chat
// request's last user text is appended to OUT as a JSON line; the first question is answered with
// a long code block (so that later typing happens with a long answer on screen), the others with
// "ok". Prints "ready" once the files are written and the port listens.
//
//   node chat_provider.mjs CONFIG_HOME OUT
import { createCipheriv, randomBytes } from 'node:crypto';
import { appendFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';

const [configHome, out] = process.argv.slice(2);
const key = Buffer.from(process.env.DROVELITH_SECRETS_KEY ?? '', 'hex');
if (!configHome || !out || key.length !== 32) {
  console.error('usage: DROVELITH_SECRETS_KEY=<64 hex digits> node chat_provider.mjs CONFIG_HOME OUT');
  process.exit(2);
}

const chunk = (delta, finish = null) =>
  `data: ${JSON.stringify({ id: 'c1', object: 'chat.completion.chunk', created: 1, model: 'gtk-model', choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;

function longAnswer(bytes) {
  let body = '';
  for (let i = 0; body.length < bytes; i++) body += `const value_${i} = compute(${i}, "some text in the line");  // a comment\n`;
  return '```ts\n' + body + '```\nEND-OF-CODE';
}

let asked = 0;
const server = createServer(async (req, res) => {
  let body = '';
  for await (const part of req) body += part;
  if (req.method !== 'POST' || req.url !== '/v1/chat/completions') return void res.writeHead(404).end();
  const messages = JSON.parse(body).messages ?? [];
  const text = messages.filter((m) => m.role === 'user').at(-1)?.content;
  appendFileSync(out, JSON.stringify({ text }) + '\n');
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  res.write(chunk({ role: 'assistant', content: '' }));
  const answer = asked++ === 0 ? longAnswer(200 * 1024) : 'ok';
  for (let i = 0; i < answer.length; i += 1000) res.write(chunk({ content: answer.slice(i, i + 1000) }));
  res.end(chunk({}, 'stop') + 'data: [DONE]\n\n');
});

server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  const id = '0b6f3c52-6d1e-4c39-9a53-0f2f54c1a001';
  const folder = join(configHome, 'cn.drovelith.desktop');
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  const model = {
    id, name: 'Loopback', provider: 'custom', model: 'gtk-model', baseUrl: `http://127.0.0.1:${port}/v1`,
    apiProtocol: 'openai', temperature: 0.7, maxTokens: null, validated: true, lastValidated: null,
    isDefault: true, reasoningEffort: null,
  };
  writeFileSync(join(folder, 'settings.json'), JSON.stringify({ llmModels: [model], firstRunCompleted: true, analyticsEnabled: false }));
  // The key file's entry: base64 of nonce || ciphertext || tag, AES-256-GCM, no associated data.
  const nonce = randomBytes(12);
  const cipher = createCipheriv('aes-256-gcm', key, nonce);
  const sealed = Buffer.concat([nonce, cipher.update('sk-gtk-typing', 'utf8'), cipher.final(), cipher.getAuthTag()]);
  writeFileSync(join(folder, 'secrets.enc'), JSON.stringify({ version: 1, keys: { [`llm_${id}`]: sealed.toString('base64') } }), { mode: 0o600 });
  console.log('ready');
});

process.on('SIGTERM', () => server.close(() => process.exit(0)));
