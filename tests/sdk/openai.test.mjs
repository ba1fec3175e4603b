// The official OpenAI Node SDK pointed at Vestibar as its base URL, and at the fake upstream directly.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import OpenAI from 'openai';
import {
  CACHED_USAGE,
  completion,
  errorReply,
  MODEL,
  PNG_BASE64,
  REASONING_RESPONSE_USAGE,
  RESPONSE_USAGE,
  responseReply,
  responseStream,
  SERVED_MODEL,
  STREAMED_CALLS,
  TEXT_DELTAS,
  textStream,
  toolCallCompletion,
  toolCallStream,
  UPSTREAM_ERRORS,
  USAGE,
  WEATHER_TOOL,
} from './support/replies.mjs';
import { API_KEY, forEachTarget, vestibarOnly } from './support/targets.mjs';
import { within } from './support/time.mjs';
import { freePort, LOCAL_MODEL_NAME } from './support/vestibar.mjs';

const LOCAL_REPLY = 'Task handled locally by VESTIBAR.';

forEachTarget('openai SDK', (env, target) => {
  // Retries off: an error status must reach the test as the first answer, not after back-off.
  const client = (options = {}) => new OpenAI({ baseURL: env.baseURL, apiKey: API_KEY, maxRetries: 0, ...options });

  test('a non-streaming completion on the remote route carries the content, usage and model', async () => {
    env.upstream.reply(completion({ content: 'A plugin registry with versioned interfaces.' }));
    const messages = [
      { role: 'system', content: 'You are a careful architect.' },
      { role: 'user', content: 'Sketch a design for a plugin system.' },
    ];

    const { data, response } = await client()
      .chat.completions.create({ model: MODEL, messages, temperature: 0.2, max_tokens: 200 })
      .withResponse();

    assert.equal(data.choices[0].message.content, 'A plugin registry with versioned interfaces.');
    assert.equal(data.choices[0].finish_reason, 'stop');
    assert.equal(data.model, SERVED_MODEL);
    assert.equal(data.id, 'chatcmpl-remote-1');
    assert.deepEqual(data.usage, USAGE);
    assert.equal(response.status, 200);

    const [sent] = env.upstream.chatRequests();
    assert.equal(sent.body.model, MODEL);
    assert.deepEqual(sent.body.messages, messages);
    assert.equal(sent.body.max_tokens, 200);
    assert.equal(sent.headers.authorization, `Bearer ${API_KEY}`);
    if (target.viaVestibar) {
      assert.equal(response.headers.get('x-vestibar-request-id'), 'req_upstream_1');
      assert.equal(env.localModel.received.length, 1, 'the local model classified the request');
    }
  });

  test('the local route answers with a completion the SDK reads like any other', vestibarOnly(target), async () => {
    env.localModel.classifyAs('SHELL');

    const reply = await client().chat.completions.create({
      model: MODEL,
      messages: [{ role: 'user', content: 'list the files in src' }],
    });

    assert.equal(reply.id, 'vestibar-local');
    assert.equal(reply.object, 'chat.completion');
    assert.equal(reply.model, LOCAL_MODEL_NAME);
    assert.equal(typeof reply.created, 'number');
    assert.equal(reply.choices.length, 1);
    assert.deepEqual(reply.choices[0].message, { role: 'assistant', content: LOCAL_REPLY });
    assert.equal(reply.choices[0].finish_reason, 'stop');
    assert.equal(reply.usage.completion_tokens, 8);
    assert.equal(reply.usage.total_tokens, reply.usage.prompt_tokens + 8);
    assert.equal(env.upstream.received.length, 0, 'nothing went upstream');
  });

  // A further Vestibar with other routing settings, stopped when the test ends.
  const vestibarWith = async (t, routing) => {
    const other = await env.startVestibar(env.upstream.baseURL, { routing });
    t.after(() => other.stop());
    return client({ baseURL: other.baseURL });
  };

  test('the local model answers the local route, whole and streamed', vestibarOnly(target), async (t) => {
    const api = await vestibarWith(t, { localAnswer: 'model', classifyStreams: true });
    env.localModel.classifyAs('SHELL');
    env.localModel.answerWith(completion({ content: 'src holds main.c', requestId: 'req_local' }), textStream());
    const messages = [{ role: 'user', content: 'list the files in src' }];

    const { data: whole, response } = await api.chat.completions.create({ model: MODEL, messages }).withResponse();
    const stream = await api.chat.completions.create({ model: MODEL, messages, stream: true });
    const chunks = [];
    for await (const chunk of stream) chunks.push(chunk);

    assert.equal(whole.choices[0].message.content, 'src holds main.c');
    assert.deepEqual(whole.usage, USAGE);
    assert.equal(response.headers.get('x-request-id'), 'req_local');
    assert.deepEqual(chunks.flatMap((c) => c.choices.map((choice) => choice.delta.content)).filter(Boolean), TEXT_DELTAS);
    assert.deepEqual(chunks.filter((c) => c.usage).map((c) => c.usage), [USAGE]);
    const asked = env.localModel.answerRequests();
    assert.equal(asked.length, 2);
    for (const request of asked) {
      assert.equal(request.body.model, LOCAL_MODEL_NAME);
      assert.deepEqual(request.body.messages, messages);
      assert.equal(request.headers.authorization, undefined, 'the client\'s key stays with the upstream');
    }
    assert.equal(env.upstream.received.length, 0, 'nothing went upstream');
  });

  test('when the local model cannot answer, the upstream does', vestibarOnly(target), async (t) => {
    const api = await vestibarWith(t, { localAnswer: 'model', classifyStreams: true });
    env.localModel.classifyAs('SHELL');
    const failure = { status: 500, json: { error: { message: 'model not loaded' } } };
    env.localModel.answerWith(failure, failure);
    env.upstream.reply(completion({ content: 'from upstream' }), textStream());
    const messages = [{ role: 'user', content: 'list the files in src' }];

    const whole = await api.chat.completions.create({ model: MODEL, messages });
    const stream = await api.chat.completions.create({ model: MODEL, messages, stream: true });
    const deltas = [];
    for await (const chunk of stream) deltas.push(...chunk.choices.map((c) => c.delta.content).filter(Boolean));

    assert.equal(whole.choices[0].message.content, 'from upstream');
    assert.deepEqual(deltas, TEXT_DELTAS);
    assert.equal(env.upstream.chatRequests().length, 2);
    assert.equal(env.upstream.chatRequests()[0].headers.authorization, `Bearer ${API_KEY}`);
  });

  test('the fixed reply as a stream reads like any stream', vestibarOnly(target), async (t) => {
    const api = await vestibarWith(t, { classifyStreams: true });
    env.localModel.classifyAs('SHELL');
    const messages = [{ role: 'user', content: 'list the files in src' }];

    const stream = await api.chat.completions.create({ model: MODEL, messages, stream: true });
    const chunks = [];
    for await (const chunk of stream) chunks.push(chunk);
    const final = await api.chat.completions
      .stream({ model: MODEL, messages, stream_options: { include_usage: true } })
      .finalChatCompletion();

    assert.deepEqual(chunks.flatMap((c) => c.choices.map((choice) => choice.delta.content)).filter(Boolean), [LOCAL_REPLY]);
    assert.equal(chunks.at(-1).choices[0].finish_reason, 'stop');
    assert.equal(chunks[0].id, 'vestibar-local');
    assert.equal(final.choices[0].message.content, LOCAL_REPLY);
    assert.equal(final.choices[0].finish_reason, 'stop');
    assert.equal(final.model, LOCAL_MODEL_NAME);
    assert.equal(final.usage.completion_tokens, 8);
    assert.equal(env.upstream.received.length, 0, 'nothing went upstream');
  });

  // Vestibar asks the upstream for usage on every stream, so a client that did not ask gets it too.
  for (const { name, streamOptions, usageExpected } of [
    { name: 'with stream_options', streamOptions: { include_usage: true }, usageExpected: true },
    { name: 'without stream_options', streamOptions: undefined, usageExpected: target.viaVestibar },
  ]) {
    test(`a stream ${name} delivers every delta in order and the final usage`, async () => {
      env.upstream.reply(textStream({ split: true }));

      const stream = await client().chat.completions.create({
        model: MODEL,
        messages: [{ role: 'user', content: 'Say hello.' }],
        stream: true,
        stream_options: streamOptions,
      });
      const chunks = [];
      for await (const chunk of stream) chunks.push(chunk);

      const deltas = chunks.flatMap((c) => c.choices.map((choice) => choice.delta.content)).filter(Boolean);
      assert.deepEqual(deltas, TEXT_DELTAS);
      assert.equal(chunks.find((c) => c.choices[0]?.finish_reason)?.choices[0].finish_reason, 'stop');
      const usage = chunks.filter((c) => c.usage).map((c) => c.usage);
      assert.deepEqual(usage, usageExpected ? [USAGE] : []);
      if (usageExpected) assert.deepEqual(chunks.at(-1).choices, [], 'usage comes last, without choices');

      const [sent] = env.upstream.chatRequests();
      assert.equal(sent.body.stream, true);
      assert.deepEqual(sent.body.stream_options, usageExpected ? { include_usage: true } : undefined);
    });
  }

  // A custom tool, a call of it and a schema whose keys are not sorted: what the SDK sends reaches the upstream
  // byte for byte; a stream only gains the request for usage, spliced in before the closing brace.
  for (const stream of [false, true]) {
    test(`a custom tool and an unsorted tool schema reach the upstream byte for byte${stream ? ' on a stream' : ''}`, async () => {
      env.upstream.reply(stream ? textStream() : completion({ content: 'patched' }));
      let sentBySdk;
      const capturing = (url, init) => {
        sentBySdk = init.body;
        return fetch(url, init);
      };
      const tools = [
        {
          type: 'function',
          function: {
            name: 'write_file',
            parameters: { type: 'object', required: ['path', 'content'], properties: { path: { type: 'string' }, content: { type: 'string' } } },
          },
        },
        {
          type: 'custom',
          custom: { name: 'apply_patch', description: 'Apply a patch', format: { type: 'grammar', grammar: { syntax: 'lark', definition: 'start: /.+/' } } },
        },
      ];
      const messages = [
        { role: 'user', content: 'Fix the typo in README.md' },
        { role: 'assistant', content: null, tool_calls: [{ id: 'call_1', type: 'custom', custom: { name: 'apply_patch', input: '*** Begin Patch' } }] },
        { role: 'tool', tool_call_id: 'call_1', content: 'Done' },
      ];

      const reply = await client({ fetch: capturing }).chat.completions.create({
        model: MODEL,
        messages,
        tools,
        tool_choice: { type: 'allowed_tools', allowed_tools: { mode: 'auto', tools: [{ type: 'custom', custom: { name: 'apply_patch' } }] } },
        temperature: 0.123456789,
        ...(stream ? { stream: true } : {}),
      });
      if (stream) for await (const chunk of reply) assert.ok(chunk);
      else assert.equal(reply.choices[0].message.content, 'patched');

      const [sent] = env.upstream.chatRequests();
      assert.equal(typeof sentBySdk, 'string');
      const usage = stream && target.viaVestibar ? ',"stream_options":{"include_usage":true}' : '';
      assert.equal(sent.raw, sentBySdk.slice(0, -1) + usage + '}');
    });
  }

  test('a client that leaves a stream part-way releases the upstream, and the next request is served', async () => {
    env.upstream.reply(textStream({ deltas: TEXT_DELTAS.slice(0, 2), hang: true }), completion());
    const api = client();

    const stream = await api.chat.completions.create({
      model: MODEL,
      messages: [{ role: 'user', content: 'Say hello.' }],
      stream: true,
    });
    const deltas = [];
    // Leaving the loop aborts the request, as a user's "stop" button does.
    for await (const chunk of stream) {
      const delta = chunk.choices[0]?.delta.content;
      if (delta) deltas.push(delta);
      if (deltas.length === 2) break;
    }

    assert.deepEqual(deltas, TEXT_DELTAS.slice(0, 2));
    await within(env.upstream.chatRequests()[0].closed, 'the upstream stream was left open');
    const next = await api.chat.completions.create({ model: MODEL, messages: [{ role: 'user', content: 'Design a cache layer.' }] });
    assert.equal(next.choices[0].message.content, 'Hello from upstream');
  });

  test("the SDK's stream helper assembles the streamed text and usage", async () => {
    env.upstream.reply(textStream());

    const runner = client().chat.completions.stream({
      model: MODEL,
      messages: [{ role: 'user', content: 'Say hello.' }],
      stream_options: { include_usage: true },
    });
    const seen = [];
    runner.on('content', (delta) => seen.push(delta));
    const final = await runner.finalChatCompletion();

    assert.deepEqual(seen, TEXT_DELTAS);
    assert.equal(final.choices[0].message.content, TEXT_DELTAS.join(''));
    assert.equal(final.choices[0].finish_reason, 'stop');
    assert.deepEqual(final.usage, USAGE);
  });

  // The Responses API is relayed as it is: nothing classified, the usage counted as the bypass counts it.
  const remoteCounters = async () => {
    if (!target.viaVestibar) return null;
    const stats = await (await fetch(new URL('/stats', env.baseURL))).json();
    const { bypass_requests: requests, input_tokens: input, output_tokens: output } = stats.remote;
    return { requests, input, output };
  };
  const expectCounted = async (before) => {
    if (!target.viaVestibar) return;
    assert.equal(env.localModel.received.length, 0, 'nothing was classified');
    assert.deepEqual(await remoteCounters(), {
      requests: before.requests + 1,
      input: before.input + RESPONSE_USAGE.input_tokens,
      output: before.output + RESPONSE_USAGE.output_tokens,
    });
  };

  test('responses.create answers with the text, usage and request id of the upstream', async () => {
    env.upstream.reply(responseReply({ text: 'A plugin registry with versioned interfaces.' }));
    const before = await remoteCounters();
    const request = {
      model: MODEL,
      instructions: 'Be brief.',
      input: [{ role: 'user', content: 'Sketch a design for a plugin system.' }],
      max_output_tokens: 200,
    };

    const { data, response } = await client().responses.create(request).withResponse();

    assert.equal(data.output_text, 'A plugin registry with versioned interfaces.');
    assert.equal(data.id, 'resp_1');
    assert.equal(data.model, SERVED_MODEL);
    assert.deepEqual(data.usage, RESPONSE_USAGE);
    assert.equal(response.headers.get('x-request-id'), 'req_resp_1');
    const [sent] = env.upstream.responsesRequests();
    assert.equal(sent.method, 'POST');
    assert.equal(sent.path, '/v1/responses');
    assert.deepEqual(sent.body, request);
    assert.equal(sent.headers.authorization, `Bearer ${API_KEY}`);
    await expectCounted(before);
  });

  test('responses.create streamed delivers every event in order, the usage last', async () => {
    env.upstream.reply(responseStream({ split: true }));
    const before = await remoteCounters();

    const stream = await client().responses.create({ model: MODEL, input: 'Say hello.', stream: true });
    const events = [];
    for await (const event of stream) events.push(event);

    assert.equal(events[0].type, 'response.created');
    assert.deepEqual(
      events.filter((e) => e.type === 'response.output_text.delta').map((e) => e.delta),
      TEXT_DELTAS,
    );
    assert.deepEqual(events.map((e) => e.sequence_number), events.map((_, i) => i));
    const last = events.at(-1);
    assert.equal(last.type, 'response.completed');
    assert.deepEqual(last.response.usage, RESPONSE_USAGE);
    assert.equal(last.response.output[0].content[0].text, TEXT_DELTAS.join(''));
    assert.equal(env.upstream.responsesRequests()[0].body.stream, true);
    await expectCounted(before);
  });

  // The token series of one model on /metrics, by direction, summed over routes.
  const tokenMetrics = async (model) => {
    const text = await (await fetch(new URL('/metrics', env.baseURL))).text();
    const found = {};
    for (const line of text.split('\n')) {
      if (!line.startsWith('vestibar_tokens_total{') || !line.includes(`model="${model}"`)) continue;
      const direction = /direction="([a-z_]+)"/.exec(line)[1];
      found[direction] = (found[direction] ?? 0) + Number(line.slice(line.lastIndexOf(' ') + 1));
    }
    return found;
  };

  test('a completion with cached and reasoning tokens: the SDK reads them, and /metrics counts them', async () => {
    env.upstream.reply(completion({ usage: CACHED_USAGE }));
    const model = 'gpt-4o-mini-cached';

    const data = await client().chat.completions.create({
      model,
      messages: [{ role: 'user', content: 'Sketch a design for a plugin system.' }],
    });

    assert.deepEqual(data.usage, CACHED_USAGE);
    if (!target.viaVestibar) return;
    assert.deepEqual(await tokenMetrics(model), { input: 2006, cached_input: 1920, output: 300, reasoning: 256 });
  });

  test('responses.create is counted with its detail fields: cached input and reasoning', async () => {
    env.upstream.reply(responseReply({ usage: REASONING_RESPONSE_USAGE }));
    const model = 'o4-mini-counted';
    const before = await remoteCounters();

    const data = await client().responses.create({ model, input: 'Think it over, then answer.' });

    assert.deepEqual(data.usage, REASONING_RESPONSE_USAGE);
    if (!target.viaVestibar) return;
    const after = await remoteCounters();
    assert.deepEqual(
      { input: after.input - before.input, output: after.output - before.output },
      { input: 1200, output: 300 },
    );
    assert.deepEqual(await tokenMetrics(model), { input: 1200, cached_input: 1024, output: 300, reasoning: 256 });
  });

  // Framing is a matter of HTTP, not of the SDK, so it is checked through this one SDK only.
  for (const [framing, how] of [
    ['sized', 'with a content-length'],
    ['chunked', 'in chunks'],
    ['close', 'with the connection closed after it'],
  ]) {
    test(`upstream replies sent ${how} arrive whole, twice in a row`, async () => {
      const api = client();
      for (const n of [1, 2]) {
        env.upstream.reply({ ...completion({ content: `reply ${n}` }), framing });
        const reply = await api.chat.completions.create({
          model: MODEL,
          messages: [{ role: 'user', content: 'Design a cache layer.' }],
        });
        assert.equal(reply.choices[0].message.content, `reply ${n}`);
        assert.deepEqual(reply.usage, USAGE);
      }
    });
  }

  test('tools and tool_choice reach the upstream and its tool calls come back', async () => {
    env.upstream.reply(toolCallCompletion([{ id: 'call_1', name: 'get_weather', arguments: '{"city":"Paris"}' }]));
    const toolChoice = { type: 'function', function: { name: 'get_weather' } };

    const reply = await client().chat.completions.create({
      model: MODEL,
      messages: [{ role: 'user', content: 'How warm is it in Paris?' }],
      tools: [WEATHER_TOOL],
      tool_choice: toolChoice,
    });

    const [sent] = env.upstream.chatRequests();
    assert.deepEqual(sent.body.tools, [WEATHER_TOOL]);
    assert.deepEqual(sent.body.tool_choice, toolChoice);
    const { message, finish_reason } = reply.choices[0];
    assert.equal(finish_reason, 'tool_calls');
    assert.equal(message.content, null);
    assert.deepEqual(message.tool_calls, [
      { id: 'call_1', type: 'function', function: { name: 'get_weather', arguments: '{"city":"Paris"}' } },
    ]);
  });

  test('streamed tool-call deltas assemble into the calls', async () => {
    env.upstream.reply(toolCallStream({ split: true }));

    const runner = client().chat.completions.stream({
      model: MODEL,
      messages: [{ role: 'user', content: 'Weather in Paris and Oslo?' }],
      tools: [WEATHER_TOOL],
      tool_choice: 'auto',
    });
    const final = await runner.finalChatCompletion();

    assert.equal(final.choices[0].finish_reason, 'tool_calls');
    assert.deepEqual(
      final.choices[0].message.tool_calls.map(({ id, type, function: f }) => ({ id, type, name: f.name, arguments: f.arguments })),
      STREAMED_CALLS.map((c) => ({ id: c.id, type: 'function', name: c.name, arguments: c.fragments.join('') })),
    );
    const [sent] = env.upstream.chatRequests();
    assert.equal(sent.body.tool_choice, 'auto');
    assert.deepEqual(sent.body.tools, [WEATHER_TOOL]);
  });

  test('a tool round trip sends the assistant turn back with null content, then the tool result', async () => {
    const call = { id: 'call_1', name: 'get_weather', arguments: '{"city":"Paris"}' };
    env.upstream.reply(toolCallCompletion([call]), completion({ content: 'It is 21 °C in Paris.' }));
    const api = client();
    const messages = [{ role: 'user', content: 'How warm is it in Paris?' }];

    const first = await api.chat.completions.create({ model: MODEL, messages, tools: [WEATHER_TOOL] });
    const assistantTurn = first.choices[0].message;
    assert.equal(assistantTurn.content, null);
    messages.push(assistantTurn, { role: 'tool', tool_call_id: call.id, content: '{"temperature_c":21}' });
    const second = await api.chat.completions.create({ model: MODEL, messages, tools: [WEATHER_TOOL] });

    assert.equal(second.choices[0].message.content, 'It is 21 °C in Paris.');
    const sent = env.upstream.chatRequests()[1].body.messages;
    assert.equal(sent.length, 3);
    assert.equal(sent[1].role, 'assistant');
    // The API takes a tool-call turn with its content null, left out, or empty; anything else is a change.
    assert.ok([null, undefined, ''].includes(sent[1].content), `assistant content became ${JSON.stringify(sent[1].content)}`);
    assert.deepEqual(sent[1].tool_calls, [{ id: call.id, type: 'function', function: { name: call.name, arguments: call.arguments } }]);
    assert.deepEqual(sent[2], { role: 'tool', tool_call_id: 'call_1', content: '{"temperature_c":21}' });
  });

  test('a user message of text and image parts reaches the upstream intact', async () => {
    env.upstream.reply(completion({ content: 'A transparent pixel.' }));
    const content = [
      { type: 'text', text: 'What is in this picture?' },
      { type: 'image_url', image_url: { url: `data:image/png;base64,${PNG_BASE64}`, detail: 'low' } },
      { type: 'text', text: 'Answer in one sentence.' },
    ];

    const reply = await client().chat.completions.create({ model: MODEL, messages: [{ role: 'user', content }] });

    assert.equal(reply.choices[0].message.content, 'A transparent pixel.');
    assert.deepEqual(env.upstream.chatRequests()[0].body.messages, [{ role: 'user', content }]);
  });

  test('the bypass header set as a default header skips classification', vestibarOnly(target), async () => {
    // Classified, this request would be answered locally; bypassed, it must reach the upstream.
    env.localModel.classifyAs('SHELL');
    env.upstream.reply(completion({ content: 'from upstream' }));
    const messages = [{ role: 'user', content: 'list the files in src' }];

    const reply = await client({ defaultHeaders: { 'x-vestibar-bypass': 'true' } }).chat.completions.create({
      model: MODEL,
      messages,
    });

    assert.equal(reply.choices[0].message.content, 'from upstream');
    assert.deepEqual(reply.usage, USAGE);
    assert.equal(env.localModel.received.length, 0, 'the local model was not asked');
    assert.deepEqual(env.upstream.chatRequests()[0].body, { model: MODEL, messages });
  });

  for (const failure of UPSTREAM_ERRORS) {
    for (const stream of [false, true]) {
      test(`an upstream ${failure.status} ${stream ? 'on a stream ' : ''}becomes ${failure.openaiClass} with the upstream's message`, async () => {
        env.upstream.reply(errorReply(failure));

        const call = client().chat.completions.create({
          model: MODEL,
          messages: [{ role: 'user', content: 'Design a cache layer.' }],
          stream,
        });

        await assert.rejects(call, (err) => {
          assert.ok(err instanceof OpenAI[failure.openaiClass], `got ${err.constructor.name}: ${err.message}`);
          assert.equal(err.status, failure.status);
          assert.equal(err.message, `${failure.status} ${failure.error.message}`);
          assert.equal(err.code, failure.error.code);
          assert.equal(err.type, failure.error.type);
          return true;
        });
        assert.equal(env.upstream.chatRequests().length, 1, 'one attempt, no retry');
      });
    }
  }

  test('an unreachable upstream surfaces as an error with status 502', vestibarOnly(target), async (t) => {
    const nowhere = await env.startVestibar(`http://127.0.0.1:${await freePort()}/v1`);
    t.after(() => nowhere.stop());
    const cases = [
      { label: 'classified', options: {}, body: {} },
      { label: 'streamed', options: {}, body: { stream: true } },
      { label: 'bypassed', options: { defaultHeaders: { 'x-vestibar-bypass': 'true' } }, body: {} },
    ];

    for (const { label, options, body } of cases) {
      const call = client({ baseURL: nowhere.baseURL, ...options }).chat.completions.create({
        model: MODEL,
        messages: [{ role: 'user', content: 'Design a cache layer.' }],
        ...body,
      });
      await assert.rejects(call, (err) => {
        assert.ok(err instanceof OpenAI.InternalServerError, `${label}: got ${err.constructor.name}: ${err.message}`);
        assert.equal(err.status, 502, label);
        assert.equal(err.code, 'UPSTREAM_ERROR', label);
        assert.match(err.message, /^502 Upstream error: Failed to call upstream/, label);
        return true;
      });
    }
  });

  // What clients send today beyond the oldest members, and what they read back, as the API has it.
  test('structured output, a developer message and newer members reach the upstream as sent', async () => {
    env.upstream.reply(completion({ content: '{"warm":true,"city":"Paris"}' }));
    // Properties out of key order: a model fills them in the order the schema gives.
    const responseFormat = {
      type: 'json_schema',
      json_schema: {
        name: 'weather',
        strict: true,
        schema: {
          type: 'object',
          properties: { warm: { type: 'boolean' }, city: { type: 'string' } },
          required: ['warm', 'city'],
          additionalProperties: false,
        },
      },
    };
    const request = {
      model: MODEL,
      messages: [
        { role: 'developer', content: 'Answer in JSON.' },
        { role: 'user', content: 'Is it warm in Paris?' },
      ],
      response_format: responseFormat,
      max_completion_tokens: 300,
      reasoning_effort: 'low',
      seed: 7,
      metadata: { task: 't1' },
      store: false,
    };

    const reply = await client().chat.completions.create(request);

    assert.deepEqual(JSON.parse(reply.choices[0].message.content), { warm: true, city: 'Paris' });
    const [sent] = env.upstream.chatRequests();
    assert.deepEqual(sent.body, request);
    assert.deepEqual(Object.keys(sent.body.response_format.json_schema.schema.properties), ['warm', 'city']);
  });

  test('the organization and project the SDK is set up with reach the upstream', async () => {
    env.upstream.reply(completion());

    await client({ organization: 'org_test', project: 'proj_test' }).chat.completions.create({
      model: MODEL,
      messages: [{ role: 'user', content: 'Design a cache layer.' }],
    });

    const [sent] = env.upstream.chatRequests();
    assert.equal(sent.headers['openai-organization'], 'org_test');
    assert.equal(sent.headers['openai-project'], 'proj_test');
    assert.match(sent.headers['user-agent'], /^OpenAI\/JS /);
  });

  test("the upstream's request id is the SDK's request id, streamed or not", async () => {
    const stream = textStream();
    env.upstream.reply(completion({ requestId: 'req_plain' }), (request) => ({
      ...stream(request),
      headers: { 'x-request-id': 'req_streamed' },
    }));
    const api = client();
    const messages = [{ role: 'user', content: 'Say hello.' }];

    const reply = await api.chat.completions.create({ model: MODEL, messages });
    const { data, request_id } = await api.chat.completions.create({ model: MODEL, messages, stream: true }).withResponse();
    for await (const chunk of data) assert.ok(chunk);

    assert.equal(reply._request_id, 'req_plain');
    assert.equal(request_id, 'req_streamed');
  });

  test("a 429's retry-after is honoured by the SDK's retry", async () => {
    const limited = UPSTREAM_ERRORS.find((f) => f.status === 429);
    env.upstream.reply({ ...errorReply(limited), headers: { 'retry-after': '1' } }, completion());

    const started = Date.now();
    const reply = await client({ maxRetries: 1 }).chat.completions.create({
      model: MODEL,
      messages: [{ role: 'user', content: 'Design a cache layer.' }],
    });
    const waited = Date.now() - started;

    assert.equal(reply.choices[0].message.content, 'Hello from upstream');
    assert.equal(env.upstream.chatRequests().length, 2);
    // Without the header the SDK waits half a second at most before its first retry.
    assert.ok(waited >= 950, `retried after ${waited} ms`);
  });

  test('models.list reads the model list', async () => {
    const models = [];
    for await (const model of client().models.list()) models.push(model);

    assert.deepEqual(models, env.expectedModels);
  });
});
