// The dashboard in a real browser: headless Chromium (Debian's) driven by Playwright loads /dashboard from
// the built server, which sends requests to a fake upstream and a fake local model. The page must load
// without a console error, show the requests sent before it opened, follow new ones without a reload,
// and show nothing of what the requests said.
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { startFakeLocalModel, startFakeUpstream } from '../sdk/support/fakes.mjs';
import { completion } from '../sdk/support/replies.mjs';
import { TIME_FACTOR } from '../sdk/support/time.mjs';
import { startVestibar, vestibarMissing } from '../sdk/support/vestibar.mjs';

// Texts that must never reach the page: a message's content and the client's credentials.
const MESSAGE_TEXT = 'the quarterly numbers are in the attic';
const API_KEY = 'sk-dashboard-secret';
const SCREENSHOT = process.env.DASHBOARD_SCREENSHOT || resolve('../../build/dashboard.png');

// The flags a locked-down machine needs: no sandbox (no user namespaces), no GPU, and nothing that
// reaches out to the network on its own.
const CHROMIUM_FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

let upstream, local, vestibar, origin, profile, browser;

async function chat(model, { stream = false, bypass = false } = {}) {
  const headers = { 'content-type': 'application/json', authorization: `Bearer ${API_KEY}` };
  if (bypass) headers['x-vestibar-bypass'] = 'true';
  const res = await fetch(`${origin}/v1/chat/completions`, {
    method: 'POST',
    headers,
    body: JSON.stringify({ model, stream, messages: [{ role: 'user', content: `design a cache: ${MESSAGE_TEXT}` }] }),
  });
  const text = await res.text();
  assert.equal(res.status, 200, text);
  return res;
}

function events(prompt, completionTokens) {
  return {
    events: [
      { id: 'c', object: 'chat.completion.chunk', choices: [{ index: 0, delta: { content: 'ok' } }] },
      { id: 'c', object: 'chat.completion.chunk', choices: [], usage: { prompt_tokens: prompt, completion_tokens: completionTokens } },
      '[DONE]',
    ],
  };
}

before(async () => {
  const missing = vestibarMissing();
  if (missing) throw new Error(missing);
  upstream = await startFakeUpstream();
  local = await startFakeLocalModel();
  vestibar = await startVestibar({ upstreamURL: upstream.baseURL, llmEndpoint: local.endpoint });
  origin = vestibar.baseURL.replace(/\/v1$/, '');
  profile = await mkdtemp(join(tmpdir(), 'vestibar-chromium-'));
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM_BIN || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1280, height: 1100 },
  });
});

after(async () => {
  await browser?.close();
  await vestibar?.stop();
  await local?.close();
  await upstream?.close();
  if (profile) await rm(profile, { recursive: true, force: true });
});

test('the dashboard shows the requests before and after it opened, and nothing they said', async () => {
  // Before the page opens: the pipeline to the upstream, the bypass and a stream.
  upstream.reply(completion(), completion(), events(11, 4));
  await chat('dash-alpha');
  await chat('dash-beta', { bypass: true });
  await chat('dash-beta', { stream: true });

  const page = browser.pages()[0] ?? (await browser.newPage());
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') problems.push(`console ${m.type()}: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()} ${r.failure()?.errorText}`));
  const offsite = [];
  page.on('request', (r) => {
    if (!r.url().startsWith(origin) && !r.url().startsWith('data:')) offsite.push(r.url());
  });

  await page.goto(`${origin}/dashboard`);
  const rows = page.locator('#recent tbody tr');
  await rows.nth(2).waitFor({ timeout: 10000 * TIME_FACTOR });
  assert.equal(await rows.count(), 3);
  // Newest first: time, model, intent, route, status, tokens in, tokens out, added.
  const table = await rows.evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
  assert.deepEqual(table.map((r) => r.slice(1, 7)), [
    ['dash-beta', '–', 'stream', '200', '11', '4'],
    ['dash-beta', '–', 'bypass', '200', '12', '5'],
    ['dash-alpha', 'ARCHITECTURE', 'remote_only', '200', '12', '5'],
  ]);
  for (const row of table) assert.match(row[7], /^\d+\.\d\d$/, 'added time in ms');
  await page.locator('#model-state', { hasText: 'up' }).waitFor();
  await page.locator('#total-requests', { hasText: '3' }).waitFor();
  const chartLabels = (id) => page.evaluate((c) => Chart.getChart(c).data.datasets.map((d) => d.label), id);
  assert.deepEqual((await chartLabels('rate-chart')).sort(), ['bypass', 'remote_only', 'stream']);
  assert.deepEqual((await chartLabels('tokens-chart')).sort(), ['dash-alpha', 'dash-beta']);
  assert.deepEqual(await chartLabels('added-chart'), ['p50', 'p90', 'p99']);

  // While the page is open: the local model goes away, so the next request falls back to keywords.
  await local.close();
  upstream.reply(completion(), completion());
  await chat('dash-gamma');
  await chat('dash-gamma', { bypass: true });
  await page.locator('#recent tbody tr').nth(4).waitFor({ timeout: 10000 * TIME_FACTOR });
  await page.locator('#total-requests', { hasText: '5' }).waitFor();
  await page.locator('#model-state', { hasText: 'down' }).waitFor();
  assert.match(await page.locator('#model-error').textContent(), /^HTTP request error: /);
  assert.equal(await rows.first().locator('td').nth(1).textContent(), 'dash-gamma');
  await page.waitForFunction(() => Chart.getChart('tokens-chart').data.datasets.some((d) => d.label === 'dash-gamma'));
  // The rate chart moved off zero for the new requests.
  await page.waitForFunction(() => Chart.getChart('rate-chart').data.datasets.some((d) => d.data.some((v) => v > 0)));

  await page.screenshot({ path: SCREENSHOT, fullPage: true });
  const shown = await page.evaluate(() => document.documentElement.outerHTML);
  const data = await (await fetch(`${origin}/dashboard/data`)).text();
  for (const secret of [MESSAGE_TEXT, API_KEY, 'design a cache']) {
    assert.ok(!shown.includes(secret), `the page shows "${secret}"`);
    assert.ok(!data.includes(secret), `/dashboard/data holds "${secret}"`);
  }
  assert.deepEqual(problems, []);
  assert.deepEqual(offsite, []);
});
