// The agents' own APIs answered by the local model (routing.classify-relayed): the official Anthropic SDK
// (Messages) and the official OpenAI SDK (Responses) read Vestibar's local answers, text and tool calls,
// whole and streamed, and the messages and responses they assemble equal what the local model said.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';
import { completion, STREAMED_CALLS, TEXT_DELTAS, textStream, toolCallCompletion, toolCallStream, USAGE } from './support/replies.mjs';
import { startFakeLocalModel, startFakeUpstream } from './support/fakes.mjs';
import { API_KEY } from './support/targets.mjs';
import { LOCAL_MODEL_NAME, startVestibar, vestibarMissing } from './support/vestibar.mjs';

const TEXT = 'src holds main.cpp and a README.';
const CALLS = [
  { id: 'call_a', name: 'get_weather', arguments: '{"city":"Paris"}' },
  { id: 'call_b', name: 'get_weather', arguments: '{"city":"Oslo"}' },
];
const WEATHER = {
  name: 'get_weather',
  description: 'Current weather in a city',
  input_schema: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
};
const STREAMED_TEXT = TEXT_DELTAS.join('');
const streamedArguments = (call) => JSON.parse(call.fragments.join(''));

const missing = vestibarMissing();
describe('the agents\' APIs answered locally', missing ? { skip: missing } : {}, () => {
  let upstream;
  let localModel;
  let vestibar;
  before(async () => {
    upstream = await startFakeUpstream();
    localModel = await startFakeLocalModel();
    vestibar = await startVestibar({
      upstreamURL: upstream.baseURL,
      llmEndpoint: localModel.endpoint,
      routing: { localAnswer: 'model', classifyRelayed: true },
    });
  });
  after(async () => {
    await vestibar?.stop();
    await upstream?.close();
    await localModel?.close();
  });
  beforeEach(() => {
    upstream.reset();
    localModel.reset();
    localModel.classifyAs('SHELL');
  });

  // Claude Code's base URL has no /v1: the SDK adds it.
  const anthropic = () => new Anthropic({ baseURL: vestibar.baseURL.replace(/\/v1$/, ''), apiKey: API_KEY, maxRetries: 0 });
  const openai = () => new OpenAI({ baseURL: vestibar.baseURL, apiKey: API_KEY, maxRetries: 0 });
  const messagesRequest = { model: 'claude-sonnet-4-5', max_tokens: 1024, messages: [{ role: 'user', content: 'list the files in src' }] };
  const responsesRequest = { model: 'gpt-5-codex', instructions: 'Be terse.', input: 'list the files in src' };

  function answeredLocally() {
    assert.equal(upstream.received?.length ?? 0, 0, 'nothing went upstream');
    const [asked] = localModel.answerRequests();
    assert.equal(asked.body.model, LOCAL_MODEL_NAME);
    assert.equal(asked.headers.authorization, undefined);
    assert.equal(asked.headers['x-api-key'], undefined);
    return asked;
  }

  test('messages.create: a text answer', async () => {
    localModel.answerWith(completion({ content: TEXT }));
    const message = await anthropic().messages.create(messagesRequest);
    assert.equal(message.type, 'message');
    assert.equal(message.model, LOCAL_MODEL_NAME);
    assert.deepEqual(message.content.map((b) => [b.type, b.text]), [['text', TEXT]]);
    assert.equal(message.stop_reason, 'end_turn');
    assert.equal(message.usage.input_tokens, USAGE.prompt_tokens);
    assert.equal(message.usage.output_tokens, USAGE.completion_tokens);
    assert.deepEqual(answeredLocally().body.messages, [{ role: 'user', content: 'list the files in src' }]);
  });

  test('messages.create: tool calls, with the tools given to the local model', async () => {
    localModel.answerWith(toolCallCompletion(CALLS));
    const message = await anthropic().messages.create({ ...messagesRequest, tools: [WEATHER] });
    assert.equal(message.stop_reason, 'tool_use');
    assert.deepEqual(message.content.map((b) => [b.type, b.name, b.input]), CALLS.map((c) => ['tool_use', c.name, JSON.parse(c.arguments)]));
    for (const block of message.content) assert.match(block.id, /^toolu_vestibar_/);
    const [tool] = answeredLocally().body.tools;
    assert.deepEqual(tool, { type: 'function', function: { name: WEATHER.name, description: WEATHER.description, parameters: WEATHER.input_schema } });
  });

  test('messages.stream: text', async () => {
    localModel.answerWith(textStream());
    const stream = anthropic().messages.stream(messagesRequest);
    let seen = '';
    stream.on('text', (delta) => (seen += delta));
    const message = await stream.finalMessage();
    assert.equal(seen, STREAMED_TEXT);
    assert.deepEqual(message.content.map((b) => [b.type, b.text]), [['text', STREAMED_TEXT]]);
    assert.equal(message.stop_reason, 'end_turn');
    assert.equal(message.model, LOCAL_MODEL_NAME);
    assert.equal(message.usage.output_tokens, USAGE.completion_tokens);
    answeredLocally();
  });

  test('messages.stream: tool calls', async () => {
    localModel.answerWith(toolCallStream());
    const message = await anthropic().messages.stream({ ...messagesRequest, tools: [WEATHER] }).finalMessage();
    assert.equal(message.stop_reason, 'tool_use');
    assert.deepEqual(message.content.map((b) => [b.type, b.name, b.input]), STREAMED_CALLS.map((c) => ['tool_use', c.name, streamedArguments(c)]));
    answeredLocally();
  });

  test('responses.create: a text answer', async () => {
    localModel.answerWith(completion({ content: TEXT }));
    const response = await openai().responses.create(responsesRequest);
    assert.equal(response.object, 'response');
    assert.equal(response.status, 'completed');
    assert.equal(response.model, LOCAL_MODEL_NAME);
    assert.equal(response.output_text, TEXT);
    assert.equal(response.usage.input_tokens, USAGE.prompt_tokens);
    assert.equal(response.usage.output_tokens, USAGE.completion_tokens);
    assert.equal(response.usage.total_tokens, USAGE.total_tokens);
    assert.deepEqual(answeredLocally().body.messages, [
      { role: 'system', content: 'Be terse.' },
      { role: 'user', content: 'list the files in src' },
    ]);
  });

  test('responses.create: tool calls', async () => {
    localModel.answerWith(toolCallCompletion(CALLS));
    const tools = [{ type: 'function', name: WEATHER.name, description: WEATHER.description, parameters: WEATHER.input_schema, strict: false }];
    const response = await openai().responses.create({ ...responsesRequest, tools });
    const calls = response.output.filter((item) => item.type === 'function_call');
    assert.deepEqual(calls.map((c) => [c.name, c.arguments]), CALLS.map((c) => [c.name, c.arguments]));
    for (const call of calls) assert.match(call.call_id, /^call_vestibar_/);
    answeredLocally();
  });

  test('responses.stream: text', async () => {
    localModel.answerWith(textStream());
    const stream = openai().responses.stream(responsesRequest);
    let seen = '';
    stream.on('response.output_text.delta', (event) => (seen += event.delta));
    const response = await stream.finalResponse();
    assert.equal(seen, STREAMED_TEXT);
    assert.equal(response.output_text, STREAMED_TEXT);
    assert.equal(response.status, 'completed');
    assert.equal(response.usage.output_tokens, USAGE.completion_tokens);
    answeredLocally();
  });

  test('responses.stream: tool calls', async () => {
    localModel.answerWith(toolCallStream());
    const tools = [{ type: 'function', name: WEATHER.name, parameters: WEATHER.input_schema, strict: false }];
    const response = await openai().responses.stream({ ...responsesRequest, tools }).finalResponse();
    const calls = response.output.filter((item) => item.type === 'function_call');
    assert.deepEqual(calls.map((c) => [c.name, JSON.parse(c.arguments)]), STREAMED_CALLS.map((c) => [c.name, streamedArguments(c)]));
    answeredLocally();
  });
});
