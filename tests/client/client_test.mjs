// The gateway driven by the official openai client: a whole answer from the local model, a
// streamed answer from the remote endpoint and a tool call through the pipeline road, all on
// 127.0.0.1 against a scripted back end that serves both roles.
//
//   node client_test.mjs <path of the quorvell binary>
//
// Exits 0 when every check passes, 1 on a failure, 77 when the client package is not installed.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
if (!existsSync(path.join(here, 'node_modules', 'openai'))) {
  console.error('openai is not installed: run npm ci in tests/client');
  process.exit(77);
}
const { default: OpenAI } = await import('openai');

const binary = process.argv[2] && path.resolve(process.argv[2]);
if (!binary) {
  console.error('usage: node client_test.mjs <quorvell binary>');
  process.exit(1);
}

const LOCAL_MODEL = 'local-q4';
const received = []; // { role, path, headers, body }

function completion(content, extra = {}) {
  return {
    id: 'cmpl-1',
    object: 'chat.completion',
    created: 1700000000,
    model: 'scripted',
    choices: [{ index: 0, message: { role: 'assistant', content, ...extra }, finish_reason: extra.tool_calls ? 'tool_calls' : 'stop' }],
    usage: { prompt_tokens: 11, completion_tokens: 4, total_tokens: 15 },
  };
}

function sendJson(res, status, value) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(value));
}

// One scripted back end: /local/... is the local model, /remote/... the remote endpoint.
function handle(req, res, body) {
  const role = req.url.startsWith('/local/') ? 'local' : 'remote';
  const parsed = JSON.parse(body);
  received.push({ role, path: req.url, headers: req.headers, body: parsed });

  if (role === 'local') {
    // Classification calls of the pipeline road fail, so the keyword classifier decides.
    if (parsed.messages.some((m) => m.role === 'system' && String(m.content).includes('JSON-only'))) {
      return sendJson(res, 500, { error: 'no classification here' });
    }
    return sendJson(res, 200, completion('hello from the local model'));
  }
  if (parsed.stream) {
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    const chunk = (delta) => ({ id: 's1', object: 'chat.completion.chunk', created: 1, model: parsed.model, choices: [{ index: 0, delta, finish_reason: null }] });
    const events = [
      chunk({ role: 'assistant', content: '' }),
      chunk({ content: 'streamed ' }),
      chunk({ content: 'words' }),
      { id: 's1', object: 'chat.completion.chunk', created: 1, model: parsed.model, choices: [], usage: { prompt_tokens: 9, completion_tokens: 2, total_tokens: 11 } },
    ];
    let i = 0;
    const next = () => {
      if (i < events.length) {
        res.write(`data: ${JSON.stringify(events[i++])}\n\n`);
        setTimeout(next, 10);
      } else {
        res.end('data: [DONE]\n\n');
      }
    };
    return next();
  }
  if (parsed.tools) {
    const call = { id: 'call_1', type: 'function', function: { name: 'get_weather', arguments: '{"city":"Oslo"}' } };
    return sendJson(res, 200, completion(null, { tool_calls: [call] }));
  }
  return sendJson(res, 200, completion('hello from the remote endpoint'));
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

async function freePort() {
  const probe = net.createServer();
  const port = await listen(probe);
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

async function waitForHealth(port, gatewayLog) {
  for (let i = 0; i < 200; i++) {
    try {
      const res = await fetch(`http://127.0.0.1:${port}/health`);
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`gateway did not come up:\n${gatewayLog()}`);
}

const backend = http.createServer((req, res) => {
  let body = '';
  req.on('data', (d) => (body += d));
  req.on('end', () => handle(req, res, body));
});
const backendPort = await listen(backend);
const gatewayPort = await freePort();

const dir = mkdtempSync(path.join(tmpdir(), 'quorvell-client-'));
const configPath = path.join(dir, 'quorvell.yaml');
writeFileSync(
  configPath,
  [
    'server:',
    `  bind: "127.0.0.1:${gatewayPort}"`,
    `  upstream-url: "http://127.0.0.1:${backendPort}/remote/v1"`,
    'llm:',
    `  endpoint: "http://127.0.0.1:${backendPort}/local/v1/chat/completions"`,
    `  model: "${LOCAL_MODEL}"`,
    '  timeout-secs: 10',
    'logging:',
    '  level: "info"',
    '',
  ].join('\n'),
);

let output = '';
const gateway = spawn(binary, ['--config', configPath], { cwd: dir, env: { ...process.env, NO_COLOR: '1' } });
gateway.stdout.on('data', (d) => (output += d));
gateway.stderr.on('data', (d) => (output += d));

let failed = false;
try {
  await waitForHealth(gatewayPort, () => output);
  const client = new OpenAI({ apiKey: 'sk-test', baseURL: `http://127.0.0.1:${gatewayPort}/v1`, maxRetries: 0 });

  // 1. A whole answer from the local model: the client's key never reaches it.
  const local = await client.chat.completions.create({ model: LOCAL_MODEL, messages: [{ role: 'user', content: 'say hello' }] });
  assert.equal(local.choices[0].message.content, 'hello from the local model');
  assert.equal(local.usage.total_tokens, 15);
  const localCall = received.find((r) => r.role === 'local');
  assert.equal(localCall.path, '/local/v1/chat/completions');
  assert.equal(localCall.headers.authorization, undefined);

  // 2. A stream from the remote endpoint (bypass has no say on streams): usage is asked for.
  const stream = await client.chat.completions.create(
    { model: 'gpt-x', messages: [{ role: 'user', content: 'tell me a story' }], stream: true },
    { headers: { 'x-quorvell-bypass': 'true' } },
  );
  let text = '';
  let usage = null;
  for await (const chunk of stream) {
    text += chunk.choices[0]?.delta?.content ?? '';
    if (chunk.usage) usage = chunk.usage;
  }
  assert.equal(text, 'streamed words');
  assert.equal(usage.prompt_tokens, 9);
  const streamCall = received.find((r) => r.role === 'remote' && r.body.stream);
  assert.equal(streamCall.path, '/remote/v1/chat/completions');
  assert.deepEqual(streamCall.body.stream_options, { include_usage: true });
  assert.equal(streamCall.headers.authorization, 'Bearer sk-test');

  // 3. Tools through the pipeline road to the remote endpoint, and the tool call back.
  const tools = [
    {
      type: 'function',
      function: { name: 'get_weather', description: 'Weather of a city', parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] } },
    },
  ];
  const withTools = await client.chat.completions.create({ model: 'gpt-x', messages: [{ role: 'user', content: 'weather in Oslo please' }], tools });
  const call = withTools.choices[0].message.tool_calls[0];
  assert.equal(call.function.name, 'get_weather');
  assert.deepEqual(JSON.parse(call.function.arguments), { city: 'Oslo' });
  const toolsCall = received.find((r) => r.role === 'remote' && r.body.tools);
  assert.deepEqual(toolsCall.body.tools, tools);
  assert.equal(toolsCall.headers.authorization, 'Bearer sk-test');

  const stats = await (await fetch(`http://127.0.0.1:${gatewayPort}/stats`)).json();
  assert.equal(stats.requests_processed, 3);
  assert.equal(stats.llm.requests, 1);
  assert.equal(stats.remote.stream_requests, 1);
  assert.equal(stats.remote.stream_input_tokens, 9);
  assert.equal(stats.remote.requests, 1);
  console.log('openai client: whole, streamed and tool-call completions passed');
} catch (error) {
  failed = true;
  console.error(error);
  console.error(`--- gateway output ---\n${output}`);
} finally {
  gateway.kill('SIGKILL');
  backend.close();
  rmSync(dir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
