// The Vercel AI SDK with its OpenAI-compatible provider pointed at Vestibar, and at the fake upstream directly.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { createOpenAICompatible } from '@ai-sdk/openai-compatible';
import { APICallError, generateText, Output, stepCountIs, streamText, tool } from 'ai';
import { z } from 'zod';
import {
  completion,
  errorReply,
  MODEL,
  PNG_BASE64,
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
import { freePort, LOCAL_MODEL_NAME } from './support/vestibar.mjs';

// The SDK prints warnings about settings a provider ignores; they are noise here.
globalThis.AI_SDK_LOG_WARNINGS = false;

const weatherInput = z.object({ city: z.string().describe('City name') });

async function collect(stream) {
  const parts = [];
  for await (const part of stream) parts.push(part);
  return parts;
}

function assertUsage(usage, { present }) {
  if (present) {
    assert.equal(usage.inputTokens, USAGE.prompt_tokens);
    assert.equal(usage.outputTokens, USAGE.completion_tokens);
    assert.equal(usage.totalTokens, USAGE.total_tokens);
  } else {
    assert.equal(usage.inputTokens, undefined);
    assert.equal(usage.outputTokens, undefined);
  }
}

forEachTarget('AI SDK', (env, target) => {
  const model = ({ includeUsage = true, headers, baseURL = env.baseURL, supportsStructuredOutputs } = {}) =>
    createOpenAICompatible({ name: 'upstream', baseURL, apiKey: API_KEY, includeUsage, headers, supportsStructuredOutputs })
      .chatModel(MODEL);
  // Retries off: an error status must reach the test as the first answer, not after back-off.
  const settings = { maxRetries: 0 };

  test('generateText on the remote route returns the content, usage and model', async () => {
    env.upstream.reply(completion({ content: 'Split the parser from the evaluator.' }));

    const result = await generateText({
      ...settings,
      model: model(),
      system: 'You are a careful architect.',
      prompt: 'How should I restructure my interpreter?',
      maxOutputTokens: 300,
    });

    assert.equal(result.text, 'Split the parser from the evaluator.');
    assert.equal(result.finishReason, 'stop');
    assert.equal(result.response.modelId, SERVED_MODEL);
    assert.equal(result.response.id, 'chatcmpl-remote-1');
    assertUsage(result.usage, { present: true });
    const [sent] = env.upstream.chatRequests();
    assert.equal(sent.body.model, MODEL);
    assert.equal(sent.body.max_tokens, 300);
    assert.deepEqual(sent.body.messages, [
      { role: 'system', content: 'You are a careful architect.' },
      { role: 'user', content: 'How should I restructure my interpreter?' },
    ]);
    assert.equal(sent.headers.authorization, `Bearer ${API_KEY}`);
  });

  test('structured output and max_completion_tokens reach the upstream', async () => {
    env.upstream.reply(completion({ content: '{"warm":true,"city":"Paris"}' }));

    const result = await generateText({
      ...settings,
      model: model({ supportsStructuredOutputs: true }),
      output: Output.object({ schema: z.object({ warm: z.boolean(), city: z.string() }) }),
      prompt: 'Is it warm in Paris?',
      providerOptions: { upstream: { max_completion_tokens: 300 } },
    });

    assert.deepEqual(result.output, { warm: true, city: 'Paris' });
    const [sent] = env.upstream.chatRequests();
    assert.equal(sent.body.max_completion_tokens, 300);
    assert.equal(sent.body.response_format.type, 'json_schema');
    assert.equal(sent.body.response_format.json_schema.strict, true);
    assert.deepEqual(Object.keys(sent.body.response_format.json_schema.schema.properties), ['warm', 'city']);
  });

  test('the local route answers with a completion the SDK reads like any other', vestibarOnly(target), async () => {
    env.localModel.classifyAs('META');

    const result = await generateText({ ...settings, model: model(), prompt: 'What can you do?' });

    assert.equal(result.text, 'Task handled locally by VESTIBAR.');
    assert.equal(result.finishReason, 'stop');
    assert.equal(result.response.id, 'vestibar-local');
    assert.equal(result.response.modelId, LOCAL_MODEL_NAME);
    assert.equal(result.usage.outputTokens, 8);
    assert.equal(result.usage.totalTokens, result.usage.inputTokens + 8);
    assert.equal(env.upstream.received.length, 0, 'nothing went upstream');
  });

  // A further Vestibar with other routing settings, stopped when the test ends.
  const vestibarWith = async (t, routing) => {
    const other = await env.startVestibar(env.upstream.baseURL, { routing });
    t.after(() => other.stop());
    return other.baseURL;
  };

  test('the local model answers the local route, whole and streamed', vestibarOnly(target), async (t) => {
    const baseURL = await vestibarWith(t, { localAnswer: 'model', classifyStreams: true });
    env.localModel.classifyAs('META');
    env.localModel.answerWith(completion({ content: 'A coding assistant.' }), textStream({ split: true }));

    const whole = await generateText({ ...settings, model: model({ baseURL }), prompt: 'What can you do?' });
    const streamed = streamText({ ...settings, model: model({ baseURL }), prompt: 'What can you do?' });
    const parts = await collect(streamed.fullStream);

    assert.equal(whole.text, 'A coding assistant.');
    assert.equal(whole.response.modelId, SERVED_MODEL);
    assertUsage(whole.usage, { present: true });
    assert.deepEqual(parts.filter((p) => p.type === 'error'), []);
    assert.deepEqual(parts.filter((p) => p.type === 'text-delta').map((p) => p.text), TEXT_DELTAS);
    assert.equal(await streamed.finishReason, 'stop');
    assertUsage(await streamed.usage, { present: true });
    const asked = env.localModel.answerRequests();
    assert.equal(asked.length, 2);
    assert.ok(asked.every((r) => r.body.model === LOCAL_MODEL_NAME && r.headers.authorization === undefined));
    assert.equal(env.upstream.received.length, 0, 'nothing went upstream');
  });

  test('when the local model cannot answer, the upstream does', vestibarOnly(target), async (t) => {
    const baseURL = await vestibarWith(t, { localAnswer: 'model', classifyStreams: true });
    env.localModel.classifyAs('META');
    env.localModel.answerWith({ json: 'not a completion' }, { json: 'not a stream' });
    env.upstream.reply(completion({ content: 'from upstream' }), textStream());

    const whole = await generateText({ ...settings, model: model({ baseURL }), prompt: 'What can you do?' });
    const streamed = streamText({ ...settings, model: model({ baseURL }), prompt: 'What can you do?' });
    const parts = await collect(streamed.fullStream);

    assert.equal(whole.text, 'from upstream');
    assert.deepEqual(parts.filter((p) => p.type === 'text-delta').map((p) => p.text), TEXT_DELTAS);
    assert.equal(env.upstream.chatRequests().length, 2);
  });

  test('the fixed reply as a stream reads like any stream', vestibarOnly(target), async (t) => {
    const baseURL = await vestibarWith(t, { classifyStreams: true });
    env.localModel.classifyAs('META');

    const result = streamText({ ...settings, model: model({ baseURL }), prompt: 'What can you do?' });
    const parts = await collect(result.fullStream);

    assert.deepEqual(parts.filter((p) => p.type === 'error'), []);
    assert.equal(await result.text, 'Task handled locally by VESTIBAR.');
    assert.equal(await result.finishReason, 'stop');
    assert.equal((await result.response).modelId, LOCAL_MODEL_NAME);
    const usage = await result.usage;
    assert.equal(usage.outputTokens, 8);
    assert.equal(usage.totalTokens, usage.inputTokens + 8);
    assert.equal(env.upstream.received.length, 0, 'nothing went upstream');
  });

  // The provider sends stream_options only with includeUsage; Vestibar asks for usage either way.
  for (const includeUsage of [true, false]) {
    const usageExpected = includeUsage || target.viaVestibar;
    test(`streamText ${includeUsage ? 'with' : 'without'} stream_options delivers every delta in order and the usage`, async () => {
      env.upstream.reply(textStream({ split: true }));

      const result = streamText({ ...settings, model: model({ includeUsage }), prompt: 'Say hello.' });
      const parts = await collect(result.fullStream);

      assert.deepEqual(parts.filter((p) => p.type === 'error'), []);
      assert.deepEqual(parts.filter((p) => p.type === 'text-delta').map((p) => p.text), TEXT_DELTAS);
      assert.equal(await result.text, TEXT_DELTAS.join(''));
      assert.equal(await result.finishReason, 'stop');
      assertUsage(await result.usage, { present: usageExpected });
      const [sent] = env.upstream.chatRequests();
      assert.deepEqual(sent.body.stream_options, usageExpected ? { include_usage: true } : undefined);
    });
  }

  test('tools and tool_choice reach the upstream and its tool calls come back', async () => {
    env.upstream.reply(toolCallCompletion([{ id: 'call_1', name: 'get_weather', arguments: '{"city":"Paris"}' }]));

    const result = await generateText({
      ...settings,
      model: model(),
      prompt: 'How warm is it in Paris?',
      tools: { get_weather: tool({ description: 'Current weather in a city', inputSchema: weatherInput }) },
      toolChoice: { type: 'tool', toolName: 'get_weather' },
    });

    assert.equal(result.finishReason, 'tool-calls');
    assert.deepEqual(
      result.toolCalls.map(({ toolCallId, toolName, input }) => ({ toolCallId, toolName, input })),
      [{ toolCallId: 'call_1', toolName: 'get_weather', input: { city: 'Paris' } }],
    );
    const [sent] = env.upstream.chatRequests();
    assert.deepEqual(sent.body.tool_choice, { type: 'function', function: { name: 'get_weather' } });
    assert.equal(sent.body.tools.length, 1);
    const [{ type, function: declared }] = sent.body.tools;
    assert.equal(type, 'function');
    assert.equal(declared.name, 'get_weather');
    assert.equal(declared.description, 'Current weather in a city');
    assert.deepEqual(declared.parameters.properties, WEATHER_TOOL.function.parameters.properties);
    assert.deepEqual(declared.parameters.required, ['city']);
  });

  test('a tool declared without a description is passed on', async () => {
    env.upstream.reply(toolCallCompletion([{ id: 'call_1', name: 'get_weather', arguments: '{"city":"Paris"}' }]));

    const result = await generateText({
      ...settings,
      model: model(),
      prompt: 'How warm is it in Paris?',
      tools: { get_weather: tool({ inputSchema: weatherInput }) },
    });

    assert.equal(result.toolCalls[0]?.toolName, 'get_weather');
    const [sent] = env.upstream.chatRequests();
    assert.equal(sent.body.tools[0].function.name, 'get_weather');
  });

  test('streamed tool-call deltas assemble into the calls', async () => {
    env.upstream.reply(toolCallStream({ split: true }));

    const result = streamText({
      ...settings,
      model: model(),
      prompt: 'Weather in Paris and Oslo?',
      tools: { get_weather: tool({ description: 'Current weather in a city', inputSchema: weatherInput }) },
    });
    const parts = await collect(result.fullStream);

    assert.deepEqual(parts.filter((p) => p.type === 'error'), []);
    assert.deepEqual(
      parts.filter((p) => p.type === 'tool-call').map(({ toolCallId, toolName, input }) => ({ toolCallId, toolName, input })),
      STREAMED_CALLS.map((c) => ({ toolCallId: c.id, toolName: c.name, input: JSON.parse(c.fragments.join('')) })),
    );
    assert.equal(await result.finishReason, 'tool-calls');
  });

  test('a tool round trip sends the assistant turn back with null content, then the tool result', async () => {
    env.upstream.reply(
      toolCallCompletion([{ id: 'call_1', name: 'get_weather', arguments: '{"city":"Paris"}' }]),
      completion({ content: 'It is 21 °C in Paris.' }),
    );
    const executed = [];

    const result = await generateText({
      ...settings,
      model: model(),
      prompt: 'How warm is it in Paris?',
      tools: {
        get_weather: tool({
          description: 'Current weather in a city',
          inputSchema: weatherInput,
          execute: async (input) => {
            executed.push(input);
            return { temperature_c: 21 };
          },
        }),
      },
      stopWhen: stepCountIs(2),
    });

    assert.deepEqual(executed, [{ city: 'Paris' }]);
    assert.equal(result.text, 'It is 21 °C in Paris.');
    assert.equal(result.steps.length, 2);
    const sent = env.upstream.chatRequests()[1].body.messages;
    assert.equal(sent.length, 3);
    assert.equal(sent[1].role, 'assistant');
    // The API takes a tool-call turn with its content null, left out, or empty; anything else is a change.
    assert.ok([null, undefined, ''].includes(sent[1].content), `assistant content became ${JSON.stringify(sent[1].content)}`);
    assert.deepEqual(sent[1].tool_calls, [
      { id: 'call_1', type: 'function', function: { name: 'get_weather', arguments: '{"city":"Paris"}' } },
    ]);
    assert.deepEqual(sent[2], { role: 'tool', tool_call_id: 'call_1', content: '{"temperature_c":21}' });
  });

  test('a user message of text and image parts reaches the upstream as image_url parts', async () => {
    env.upstream.reply(completion({ content: 'A transparent pixel.' }));

    const result = await generateText({
      ...settings,
      model: model(),
      messages: [
        {
          role: 'user',
          content: [
            { type: 'text', text: 'What is in this picture?' },
            { type: 'image', image: Buffer.from(PNG_BASE64, 'base64'), mediaType: 'image/png' },
          ],
        },
      ],
    });

    assert.equal(result.text, 'A transparent pixel.');
    assert.deepEqual(env.upstream.chatRequests()[0].body.messages, [
      {
        role: 'user',
        content: [
          { type: 'text', text: 'What is in this picture?' },
          { type: 'image_url', image_url: { url: `data:image/png;base64,${PNG_BASE64}` } },
        ],
      },
    ]);
  });

  test("the bypass header set in the provider's headers skips classification", vestibarOnly(target), async () => {
    // Classified, this request would be answered locally; bypassed, it must reach the upstream.
    env.localModel.classifyAs('SHELL');
    env.upstream.reply(completion({ content: 'from upstream' }));

    const result = await generateText({
      ...settings,
      model: model({ headers: { 'x-vestibar-bypass': 'true' } }),
      prompt: 'list the files in src',
    });

    assert.equal(result.text, 'from upstream');
    assertUsage(result.usage, { present: true });
    assert.equal(env.localModel.received.length, 0, 'the local model was not asked');
    assert.equal(env.upstream.chatRequests().length, 1);
  });

  for (const failure of UPSTREAM_ERRORS) {
    test(`an upstream ${failure.status} becomes an APICallError with the upstream's message`, async () => {
      const check = (err) => {
        assert.ok(APICallError.isInstance(err), `got ${err?.constructor?.name}: ${err?.message}`);
        assert.equal(err.statusCode, failure.status);
        assert.equal(err.message, failure.error.message);
        assert.equal(err.isRetryable, failure.retryable);
        assert.deepEqual(JSON.parse(err.responseBody), { error: failure.error });
        return true;
      };

      env.upstream.reply(errorReply(failure));
      await assert.rejects(generateText({ ...settings, model: model(), prompt: 'Design a cache layer.' }), check);

      env.upstream.reply(errorReply(failure));
      const parts = await collect(
        streamText({ ...settings, model: model(), prompt: 'Design a cache layer.', onError: () => {} }).fullStream,
      );
      const errors = parts.filter((p) => p.type === 'error');
      assert.equal(errors.length, 1, `stream parts: ${parts.map((p) => p.type).join(', ')}`);
      check(errors[0].error);
      assert.equal(env.upstream.chatRequests().length, 2, 'one attempt each, no retry');
    });
  }

  test('an unreachable upstream surfaces as an error with status 502', vestibarOnly(target), async (t) => {
    const nowhere = await env.startVestibar(`http://127.0.0.1:${await freePort()}/v1`);
    t.after(() => nowhere.stop());
    const check = (label) => (err) => {
      assert.ok(APICallError.isInstance(err), `${label}: got ${err?.constructor?.name}: ${err?.message}`);
      assert.equal(err.statusCode, 502, label);
      assert.match(err.message, /^Upstream error: Failed to call upstream/, label);
      assert.equal(JSON.parse(err.responseBody).error.code, 'UPSTREAM_ERROR', label);
      return true;
    };

    await assert.rejects(
      generateText({ ...settings, model: model({ baseURL: nowhere.baseURL }), prompt: 'Design a cache layer.' }),
      check('classified'),
    );
    const parts = await collect(
      streamText({ ...settings, model: model({ baseURL: nowhere.baseURL }), prompt: 'Design a cache layer.', onError: () => {} })
        .fullStream,
    );
    const errors = parts.filter((p) => p.type === 'error');
    assert.equal(errors.length, 1);
    check('streamed')(errors[0].error);
  });
});
