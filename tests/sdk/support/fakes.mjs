// The fake remote API and the fake local model, on loopback ports the OS picks. Each test scripts the
// replies it wants; both servers record every request they receive so a test can check what arrived.
import http from 'node:http';
import { setTimeout as sleep } from 'node:timers/promises';

// A recorded request: method, path, lower-cased headers, the body parsed as JSON when it is JSON and as it
// came (`raw`), and `closed`, which settles once the reply's connection is finished or gone.
function record(req, res, raw) {
  let body = raw;
  try {
    body = JSON.parse(raw);
  } catch {
    // Kept as text: a test that expected JSON fails on its own assertion.
  }
  const closed = new Promise((resolve) => res.once('close', resolve));
  return { method: req.method, path: req.url, headers: req.headers, body, raw, closed };
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

async function listen(handler) {
  const server = http.createServer((req, res) => {
    handler(req, res).catch((err) => {
      if (!res.headersSent) res.writeHead(599, { 'content-type': 'text/plain' });
      res.end(`fake server failed: ${err.stack}`);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

async function close(server) {
  server.closeAllConnections?.();
  await new Promise((resolve) => server.close(resolve));
}

// framing: 'sized' (content-length), 'chunked' (two chunks, no length), or 'close' (sized, and the
// connection closed after the reply, so the next request needs a new one).
async function sendJson(res, status, value, { headers = {}, framing = 'sized' } = {}) {
  const body = Buffer.from(typeof value === 'string' ? value : JSON.stringify(value));
  const head = { 'content-type': 'application/json', ...headers };
  if (framing === 'chunked') {
    res.writeHead(status, head);
    res.write(body.subarray(0, body.length >> 1));
    await sleep(2);
    res.end(body.subarray(body.length >> 1));
    return;
  }
  if (framing === 'close') head.connection = 'close';
  res.writeHead(status, { ...head, 'content-length': body.length });
  res.end(body);
}

// Cut inside the first multi-byte character when there is one, so a reader gets half a character.
function splitPoint(bytes) {
  const wide = bytes.findIndex((b) => b >= 0x80);
  return wide >= 0 ? wide + 1 : bytes.length >> 1;
}

// Writes each event as its own write, with a pause between writes so they leave as separate chunks.
// With `split`, every event is cut in two, so a reader sees partial lines. With `hang`, the stream
// stops after the events without ending, until the client goes away. With `named`, each event is
// preceded by an "event:" line naming its type, as the Responses API sends them.
async function sendEvents(res, status, events, { split = false, hang = false, named = false, headers = {} } = {}) {
  res.writeHead(status, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', ...headers });
  for (const event of events) {
    const name = named && event.type ? `event: ${event.type}\n` : '';
    const bytes = Buffer.from(`${name}data: ${typeof event === 'string' ? event : JSON.stringify(event)}\n\n`);
    const at = splitPoint(bytes);
    const pieces = split ? [bytes.subarray(0, at), bytes.subarray(at)] : [bytes];
    for (const piece of pieces) {
      res.write(piece);
      await sleep(2);
    }
  }
  if (!hang) res.end();
}

// A reply script is either a reply value or a function from the recorded request to one:
//   { status, json, headers, framing }          a JSON body
//   { status, events, split, hang, headers }    an event stream ("data: [DONE]" is the caller's to add)
async function answer(res, reply) {
  if (reply.events) {
    await sendEvents(res, reply.status ?? 200, reply.events, reply);
  } else {
    await sendJson(res, reply.status ?? 200, reply.json, reply);
  }
}

export const UPSTREAM_MODELS = [
  { id: 'gpt-4o-mini', object: 'model', created: 1721172741, owned_by: 'system' },
  { id: 'gpt-4o', object: 'model', created: 1715367049, owned_by: 'system' },
];

// The remote OpenAI-compatible API. Chat completions and responses are answered from a queue of scripted
// replies, one per request, in order; an unscripted request gets a 599 so the test fails visibly.
export async function startFakeUpstream() {
  const received = [];
  let queue = [];
  const server = await listen(async (req, res) => {
    const request = record(req, res, await readBody(req));
    received.push(request);
    const path = new URL(req.url, 'http://x').pathname;
    if (path === '/v1/models') {
      await sendJson(res, 200, { object: 'list', data: UPSTREAM_MODELS });
      return;
    }
    if (!['/v1/chat/completions', '/v1/responses'].includes(path) || queue.length === 0) {
      await sendJson(res, 599, { error: { message: `fake upstream: nothing scripted for ${req.method} ${req.url}` } });
      return;
    }
    const next = queue.shift();
    await answer(res, typeof next === 'function' ? next(request) : next);
  });
  const { port } = server.address();
  return {
    baseURL: `http://127.0.0.1:${port}/v1`,
    received,
    chatRequests: () => received.filter((r) => r.path.endsWith('/chat/completions')),
    responsesRequests: () => received.filter((r) => r.path.startsWith('/v1/responses')),
    reply(...replies) {
      queue.push(...replies);
    },
    reset() {
      received.length = 0;
      queue = [];
    },
    close: () => close(server),
  };
}

// The classifier's requests carry its system prompt first; anything else asks the local model to answer.
const CLASSIFIER_PROMPT = 'You are a JSON-only response bot.';
function isClassification(request) {
  return request.body?.messages?.[0]?.content?.startsWith?.(CLASSIFIER_PROMPT) === true;
}

// The local inference server. It answers every classification request with a complete chat.completion
// whose message content is the classification JSON, and requests to answer (routing.local-answer: model)
// from a queue of scripted replies, as the fake upstream does.
export async function startFakeLocalModel() {
  const received = [];
  let classification;
  let queue = [];
  const server = await listen(async (req, res) => {
    const request = record(req, res, await readBody(req));
    received.push(request);
    if (!isClassification(request)) {
      const next = queue.shift();
      if (!next) {
        await sendJson(res, 599, { error: { message: 'fake local model: no answer scripted' } });
        return;
      }
      await answer(res, typeof next === 'function' ? next(request) : next);
      return;
    }
    await sendJson(res, 200, {
      id: 'chatcmpl-local',
      object: 'chat.completion',
      created: 1700000000,
      model: 'local-classifier',
      choices: [
        { index: 0, message: { role: 'assistant', content: JSON.stringify(classification) }, finish_reason: 'stop' },
      ],
      usage: { prompt_tokens: 300, completion_tokens: 20, total_tokens: 320 },
    });
  });
  const { port } = server.address();
  const local = {
    endpoint: `http://127.0.0.1:${port}/v1/chat/completions`,
    received,
    answerRequests: () => received.filter((r) => !isClassification(r)),
    classifyAs(intent, confidence = 0.95) {
      classification = { intent, confidence, reasoning: 'scripted by the test' };
    },
    answerWith(...replies) {
      queue.push(...replies);
    },
    reset() {
      received.length = 0;
      queue = [];
      // Remote by default: every test that does not ask for the local route goes upstream.
      local.classifyAs('ARCHITECTURE', 0.9);
    },
    close: () => close(server),
  };
  local.reset();
  return local;
}
