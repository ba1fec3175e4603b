// What the fake upstream answers, in the shapes the OpenAI API uses.

export const MODEL = 'gpt-4o-mini';
// The upstream names the snapshot it ran, which differs from the requested alias.
export const SERVED_MODEL = 'gpt-4o-mini-2024-07-18';
export const USAGE = { prompt_tokens: 12, completion_tokens: 5, total_tokens: 17 };

export const WEATHER_TOOL = {
  type: 'function',
  function: {
    name: 'get_weather',
    description: 'Current weather in a city',
    parameters: {
      type: 'object',
      properties: { city: { type: 'string', description: 'City name' } },
      required: ['city'],
    },
  },
};

// A reasoning model's usage with a prompt mostly read from the cache.
export const CACHED_USAGE = {
  prompt_tokens: 2006,
  completion_tokens: 300,
  total_tokens: 2306,
  prompt_tokens_details: { cached_tokens: 1920, audio_tokens: 0 },
  completion_tokens_details: { reasoning_tokens: 256, audio_tokens: 0, accepted_prediction_tokens: 0, rejected_prediction_tokens: 0 },
};

export function completion({
  content = 'Hello from upstream',
  id = 'chatcmpl-remote-1',
  requestId = 'req_upstream_1',
  usage = USAGE,
} = {}) {
  return {
    headers: { 'x-request-id': requestId },
    json: {
      id,
      object: 'chat.completion',
      created: 1721172741,
      model: SERVED_MODEL,
      system_fingerprint: 'fp_test',
      choices: [{ index: 0, message: { role: 'assistant', content, refusal: null }, logprobs: null, finish_reason: 'stop' }],
      usage,
    },
  };
}

// calls: [{ id, name, arguments }] with arguments as JSON text.
export function toolCallCompletion(calls) {
  return {
    json: {
      id: 'chatcmpl-tools-1',
      object: 'chat.completion',
      created: 1721172741,
      model: SERVED_MODEL,
      choices: [
        {
          index: 0,
          message: {
            role: 'assistant',
            content: null,
            tool_calls: calls.map((c) => ({ id: c.id, type: 'function', function: { name: c.name, arguments: c.arguments } })),
          },
          logprobs: null,
          finish_reason: 'tool_calls',
        },
      ],
      usage: USAGE,
    },
  };
}

function chunk(delta, finishReason = null) {
  return {
    id: 'chatcmpl-stream-1',
    object: 'chat.completion.chunk',
    created: 1721172741,
    model: SERVED_MODEL,
    choices: [{ index: 0, delta, logprobs: null, finish_reason: finishReason }],
  };
}

// Like the OpenAI API: the usage event (with empty choices) comes only when the request asked for it.
// With `hang`, the stream stops after the given events and stays open until the client leaves.
function streamReply(events, { split, hang = false }) {
  return (request) => {
    if (hang) return { events, split, hang };
    const wantsUsage = request.body?.stream_options?.include_usage === true;
    const usage = { ...chunk({}), choices: [], usage: USAGE };
    return { events: [...events, ...(wantsUsage ? [usage] : []), '[DONE]'], split };
  };
}

export const TEXT_DELTAS = ['Hel', 'lo', ', wor', 'ld', '! ', 'Ünïcødé ✓', '\n', 'done.'];

export function textStream({ deltas = TEXT_DELTAS, split = false, hang = false } = {}) {
  const events = [chunk({ role: 'assistant', content: '' }), ...deltas.map((d) => chunk({ content: d }))];
  return streamReply(hang ? events : [...events, chunk({}, 'stop')], { split, hang });
}

// Two calls, each announced with its id and name, then its arguments in fragments.
export const STREAMED_CALLS = [
  { id: 'call_paris', name: 'get_weather', fragments: ['{"ci', 'ty": "Pa', 'ris"}'] },
  { id: 'call_oslo', name: 'get_weather', fragments: ['{"city":', ' "Oslo"}'] },
];

export function toolCallStream({ calls = STREAMED_CALLS, split = false } = {}) {
  const events = [chunk({ role: 'assistant', content: null })];
  calls.forEach((call, index) => {
    events.push(
      chunk({ tool_calls: [{ index, id: call.id, type: 'function', function: { name: call.name, arguments: '' } }] }),
    );
    for (const fragment of call.fragments) {
      events.push(chunk({ tool_calls: [{ index, function: { arguments: fragment } }] }));
    }
  });
  events.push(chunk({}, 'tool_calls'));
  return streamReply(events, { split });
}

// The Responses API: a response object, whole or as the events of its stream.
export const RESPONSE_USAGE = {
  input_tokens: 36,
  input_tokens_details: { cached_tokens: 0 },
  output_tokens: 12,
  output_tokens_details: { reasoning_tokens: 0 },
  total_tokens: 48,
};

function outputMessage(text, status = 'completed') {
  return {
    type: 'message',
    id: 'msg_1',
    status,
    role: 'assistant',
    content: text === undefined ? [] : [{ type: 'output_text', text, annotations: [] }],
  };
}

function responseObject({ text, status = 'completed', usage = RESPONSE_USAGE }) {
  return {
    id: 'resp_1',
    object: 'response',
    created_at: 1741476542,
    status,
    error: null,
    incomplete_details: null,
    instructions: null,
    max_output_tokens: null,
    model: SERVED_MODEL,
    output: text === undefined ? [] : [outputMessage(text)],
    parallel_tool_calls: true,
    previous_response_id: null,
    temperature: 1,
    tool_choice: 'auto',
    tools: [],
    top_p: 1,
    usage,
  };
}

// The same with cached input and reasoning tokens.
export const REASONING_RESPONSE_USAGE = {
  input_tokens: 1200,
  input_tokens_details: { cached_tokens: 1024 },
  output_tokens: 300,
  output_tokens_details: { reasoning_tokens: 256 },
  total_tokens: 1500,
};

export function responseReply({ text = 'Hello from upstream', requestId = 'req_resp_1', usage = RESPONSE_USAGE } = {}) {
  return { headers: { 'x-request-id': requestId }, json: responseObject({ text, usage }) };
}

// The events of a streamed response, each with an "event:" line, the text in `deltas`; the usage comes in
// the last one, "response.completed".
export function responseStream({ deltas = TEXT_DELTAS, split = false } = {}) {
  const text = deltas.join('');
  const at = { item_id: 'msg_1', output_index: 0, content_index: 0 };
  const types = [];
  const event = (type, fields) => {
    types.push(type);
    return { type, sequence_number: types.length - 1, ...fields };
  };
  const events = [
    event('response.created', { response: responseObject({ status: 'in_progress', usage: null }) }),
    event('response.in_progress', { response: responseObject({ status: 'in_progress', usage: null }) }),
    event('response.output_item.added', { output_index: 0, item: outputMessage(undefined, 'in_progress') }),
    event('response.content_part.added', { ...at, part: { type: 'output_text', text: '', annotations: [] } }),
    ...deltas.map((delta) => event('response.output_text.delta', { ...at, delta })),
    event('response.output_text.done', { ...at, text }),
    event('response.content_part.done', { ...at, part: { type: 'output_text', text, annotations: [] } }),
    event('response.output_item.done', { output_index: 0, item: outputMessage(text) }),
    event('response.completed', { response: responseObject({ text }) }),
  ];
  return { events, split, named: true };
}

// The error bodies the OpenAI API sends, and the class each SDK should raise for them.
export const UPSTREAM_ERRORS = [
  {
    status: 401,
    error: { message: 'Incorrect API key provided: sk-test. You can find your API key at https://example.invalid.', type: 'invalid_request_error', param: null, code: 'invalid_api_key' },
    openaiClass: 'AuthenticationError',
    retryable: false,
  },
  {
    status: 429,
    error: { message: 'Rate limit reached for gpt-4o-mini on requests per min (RPM): Limit 3, Used 3.', type: 'requests', param: null, code: 'rate_limit_exceeded' },
    openaiClass: 'RateLimitError',
    retryable: true,
  },
  {
    status: 500,
    error: { message: 'The server had an error while processing your request. Sorry about that!', type: 'server_error', param: null, code: null },
    openaiClass: 'InternalServerError',
    retryable: true,
  },
];

export function errorReply({ status, error }) {
  return { status, json: { error }, headers: status === 429 ? { 'retry-after': '20' } : {} };
}

// A 1x1 transparent PNG.
export const PNG_BASE64 =
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';
