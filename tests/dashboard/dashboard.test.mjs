// The dashboard in a real browser: headless Chromium (Debian's) driven by Playwright loads /dashboard from
// the built server, which sends requests to a fake upstream and a fake local model. The page must load
// without a console error, show the requests sent before it opened, follow new ones without a reload,
// and show nothing of what the requests said. Its usage panels must show what /usage answers (a reply of
// the page's own making, then the ledger's figures from before a restart, and a ledger that is off).
import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import http from 'node:http';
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
let usageServed;  // whether this build answers /usage at all (a build without the ledger gives 404)

// The browser reports each non-2xx reply as a console error; /usage's are expected where there is no ledger.
function expectedUsageFailure(message) {
  return message.text().startsWith('Failed to load resource') && message.location().url.includes('/usage');
}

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
  usageServed = (await fetch(`${origin}/usage`)).status !== 404;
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
    if (!usageServed && expectedUsageFailure(m)) return;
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

// A page of another origin on this machine: a server of its own, reached as 127.0.0.1 (the same site as
// Vestibar, another port) and as other.localhost (another site). Vestibar's API paths answer it, its own
// pages give it nothing: fetch fails on them, and the dashboard's script will not load into it.
test('a page of another origin reads the API paths and nothing of Vestibar\'s own pages', async () => {
  const other = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>another page</title>');
  });
  await new Promise((ok) => other.listen(0, '127.0.0.1', ok));
  const { port } = other.address();
  const page = await browser.newPage();
  try {
    for (const base of [`http://127.0.0.1:${port}`, `http://other.localhost:${port}`]) {
      await page.goto(`${base}/`);
      const read = await page.evaluate(async (vestibarOrigin) => {
        const attempt = async (path) => {
          try {
            const res = await fetch(vestibarOrigin + path);
            return `${res.status} ${(await res.text()).length > 0 ? 'read' : 'empty'}`;
          } catch {
            return 'failed';
          }
        };
        const script = await new Promise((resolve) => {
          const tag = document.createElement('script');
          tag.src = `${vestibarOrigin}/dashboard/dashboard.js`;
          tag.onload = () => resolve('loaded');
          tag.onerror = () => resolve('refused');
          document.head.append(tag);
        });
        return { health: await attempt('/health'), stats: await attempt('/stats'), usage: await attempt('/usage'),
          data: await attempt('/dashboard/data'), page: await attempt('/dashboard'),
          metrics: await attempt('/metrics'), script };
      }, origin);
      // Another port of the same site names its origin on fetch; a script tag names none, and only another
      // site's is marked cross-site.
      const crossSite = base.includes('other.localhost');
      assert.deepEqual(read, { health: '200 read', stats: '200 read', usage: 'failed', data: 'failed',
        page: 'failed', metrics: 'failed', script: crossSite ? 'refused' : 'loaded' }, base);
    }
  } finally {
    await page.close();
    other.closeAllConnections?.();
    await new Promise((ok) => other.close(ok));
  }
});

// A page of its own that fails the test on any console error, page error or failed request.
async function watchedPage({ allowUsageFailures = false } = {}) {
  const page = await browser.newPage();
  const problems = [];
  page.on('console', (m) => {
    if (allowUsageFailures && expectedUsageFailure(m)) return;
    if (m.type() === 'error' || m.type() === 'warning') problems.push(`console ${m.type()}: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()} ${r.failure()?.errorText}`));
  return { page, problems };
}

const cellTexts = (page, table) =>
  page.locator(`#${table} tbody tr`).evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));

function usageRow(by, name, { requests, input, cached, output, cost }) {
  return { [by]: name, requests, input_tokens: input, cached_input_tokens: cached, cache_write_input_tokens: 0,
    output_tokens: output, reasoning_tokens: 0, cost_usd: cost, saved_usd: { cache: 0, local: 0, compression: 0 } };
}

// The page against /usage replies made here in the documented shape: the figures, the sorting by cost, the
// "no price" of a model without one, the switch of period, and the reason of a ledger that is off.
test('the usage panels show what /usage answers for each period, and a ledger that is off', async () => {
  const totals = {
    requests: 12, input_tokens: 20000, cached_input_tokens: 5000, cache_write_input_tokens: 0, output_tokens: 3000,
    reasoning_tokens: 0, cost_usd: 1.5123, saved_usd: { cache: 0.3, local: 0.02, compression: 0.001 },
  };
  const today = {
    model: [
      usageRow('model', 'dash-cheap', { requests: 5, input: 6000, cached: 0, output: 1000, cost: 0.0123 }),
      usageRow('model', 'dash-unpriced', { requests: 1, input: 4000, cached: 0, output: 500, cost: null }),
      usageRow('model', 'dash-priced', { requests: 6, input: 10000, cached: 5000, output: 1500, cost: 1.5 }),
    ],
    client: [
      usageRow('client', 'claude-cli', { requests: 4, input: 9000, cached: 5000, output: 1000, cost: 1.2 }),
      usageRow('client', 'unknown', { requests: 8, input: 11000, cached: 0, output: 2000, cost: 0.3123 }),
    ],
    day: [usageRow('day', '2026-12-16', { requests: 12, input: 20000, cached: 5000, output: 3000, cost: 1.5123 })],
  };
  const asked = [];
  const { page, problems } = await watchedPage();
  await page.route(/\/usage\?/, (route) => {
    const url = new URL(route.request().url());
    const since = url.searchParams.get('since');
    const by = url.searchParams.get('by');
    asked.push({ since, by });
    if (since === '30d')
      return route.fulfill({ status: 503, contentType: 'application/json',
        body: JSON.stringify({ error: { message: 'cannot open /var/lib/vestibar/ledger.sqlite3: Permission denied' } }) });
    const rows = since === '7d' ? today[by].map((r) => ({ ...r, requests: r.requests * 7 })) : today[by];
    const window = { since: '2026-12-14T00:00:00Z', until: '2026-12-16T12:00:00Z' };
    const body = { ...window, by: [by], rows, totals: since === '7d' ? { ...totals, requests: 84 } : totals };
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
  });
  await page.goto(`${origin}/dashboard`);

  await page.locator('#usage-models tbody tr').nth(2).waitFor({ timeout: 10000 * TIME_FACTOR });
  // Today is read from local midnight, as an RFC 3339 time; one read per grouping.
  assert.deepEqual(asked.map((a) => a.by).sort(), ['client', 'day', 'model']);
  for (const { since } of asked) assert.match(since, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$/);
  assert.deepEqual(await cellTexts(page, 'usage-models'), [
    ['dash-priced', '6', '10,000', '5,000', '1,500', '$1.50'],
    ['dash-cheap', '5', '6,000', '0', '1,000', '$0.0123'],
    ['dash-unpriced', '1', '4,000', '0', '500', 'no price'],
  ]);
  assert.deepEqual(await cellTexts(page, 'usage-clients'), [
    ['claude-cli', '4', '9,000', '5,000', '1,000', '$1.20'],
    ['unknown', '8', '11,000', '0', '2,000', '$0.3123'],
  ]);
  const figure = (id) => page.locator(`#${id}`).textContent();
  assert.equal(await figure('usage-spend'), '$1.51');
  assert.equal(await figure('usage-requests'), '12');
  assert.equal(await figure('usage-input'), '20,000');
  assert.equal(await figure('usage-output'), '3,000');
  assert.equal(await figure('usage-cache-rate'), '25.0 %');
  assert.equal(await figure('usage-saved'), '$0.3210');
  assert.match(await figure('usage-saved-detail'), /cache \$0\.3000, by local answers \$0\.0200, by compression \$0\.0010/);
  assert.match(await figure('usage-unpriced'), /No price for dash-unpriced/);
  assert.equal(await page.locator('#usage-off').isHidden(), true);
  // The daily chart runs over the whole window, days without requests at zero.
  const daily = () => page.evaluate(() => {
    const c = Chart.getChart('daily-chart');
    return { labels: c.data.labels, spend: c.data.datasets[0].data, tokens: c.data.datasets[1].data };
  });
  assert.deepEqual(await daily(), {
    labels: ['2026-12-14', '2026-12-15', '2026-12-16'], spend: [0, 0, 1.5123], tokens: [0, 0, 23000],
  });

  asked.length = 0;
  await page.getByRole('button', { name: '7 days' }).click();
  await page.locator('#usage-requests', { hasText: '84' }).waitFor();
  assert.deepEqual(asked.map((a) => a.since), ['7d', '7d', '7d']);
  assert.equal(await page.getByRole('button', { name: '7 days' }).getAttribute('aria-pressed'), 'true');
  assert.equal(await page.getByRole('button', { name: 'Today' }).getAttribute('aria-pressed'), 'false');

  await page.getByRole('button', { name: '30 days' }).click();
  const off = page.locator('#usage-off');
  await off.waitFor({ state: 'visible' });
  assert.equal(await off.textContent(), 'Ledger off: cannot open /var/lib/vestibar/ledger.sqlite3: Permission denied');
  assert.equal(await figure('usage-spend'), '–');
  assert.equal(await page.locator('#usage-models tbody tr').count(), 0);
  assert.deepEqual((await daily()).labels, []);
  // The panels of the live figures go on regardless.
  await page.locator('#model-state', { hasText: /up|down/ }).waitFor();
  await page.close();
  // A ledger-off reply is a 503: Chromium reports it as a failed load, and nothing else went wrong.
  assert.deepEqual(problems.filter((p) => !p.includes('status of 503')), []);
});

function pricedCompletion(model, usage) {
  const reply = completion();
  reply.json.model = model;
  reply.json.usage = usage;
  return reply;
}

async function chatAs(base, model, userAgent) {
  const res = await fetch(`${base}/v1/chat/completions`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: `Bearer ${API_KEY}`, 'user-agent': userAgent,
      'x-vestibar-bypass': 'true' },
    body: JSON.stringify({ model, messages: [{ role: 'user', content: MESSAGE_TEXT }] }),
  });
  assert.equal(res.status, 200, await res.text());
}

function ledgerConfig(path) {
  return [
    'ledger:',
    '  enabled: true',
    `  path: "${path}"`,
    '  prices-file: ""',
    '  prices:',
    '    dash-priced: {input: 4.0, cached-input: 1.0, cache-write: 5.0, output: 8.0}',
  ].join('\n');
}

// Needs the ledger: skipped, with the reason, by a build whose /usage answers 404.
test('after a restart the usage panels show the figures from before it', async (t) => {
  if (!usageServed) {
    t.skip('GET /usage answers 404: this build has no ledger, so nothing survives a restart to be shown');
    return;
  }
  const stateDir = await mkdtemp(join(tmpdir(), 'vestibar-ledger-'));
  const config = { upstreamURL: upstream.baseURL, llmEndpoint: local.endpoint,
    extraConfig: ledgerConfig(join(stateDir, 'ledger.sqlite3')), stateDir };
  let server;
  try {
    server = await startVestibar(config);
    const before = server.baseURL.replace(/\/v1$/, '');
    const usage = { prompt_tokens: 1000, completion_tokens: 500, total_tokens: 1500,
      prompt_tokens_details: { cached_tokens: 250 } };
    upstream.reply(pricedCompletion('dash-priced', usage), pricedCompletion('dash-priced', usage),
      pricedCompletion('dash-unpriced', { prompt_tokens: 12, completion_tokens: 5, total_tokens: 17 }));
    await chatAs(before, 'dash-priced', 'dash-agent/1.4 (linux)');
    await chatAs(before, 'dash-priced', 'dash-agent/1.4 (linux)');
    await chatAs(before, 'dash-unpriced', 'other-agent/0.1');
    await server.stop();  // SIGTERM: the drain writes what is queued

    server = await startVestibar(config);
    const after = server.baseURL.replace(/\/v1$/, '');
    const { page, problems } = await watchedPage();
    await page.goto(`${after}/dashboard`);
    await page.locator('#usage-models tbody tr').nth(1).waitFor({ timeout: 10000 * TIME_FACTOR });
    // (1000 - 250) × $4 + 250 × $1 + 500 × $8 per million, twice.
    assert.deepEqual(await cellTexts(page, 'usage-models'), [
      ['dash-priced', '2', '2,000', '500', '1,000', '$0.0145'],
      ['dash-unpriced', '1', '12', '0', '5', 'no price'],
    ]);
    assert.deepEqual((await cellTexts(page, 'usage-clients')).map((r) => [r[0], r[1]]).sort(),
      [['dash-agent', '2'], ['other-agent', '1']]);
    assert.equal(await page.locator('#usage-requests').textContent(), '3');
    assert.equal(await page.locator('#usage-cache-rate').textContent(), '24.9 %');
    assert.match(await page.locator('#usage-unpriced').textContent(), /dash-unpriced/);
    // The restarted server itself has answered nothing yet.
    await page.waitForFunction(() => document.getElementById('total-requests').textContent === '0');
    const spendToday = await page.evaluate(() => {
      const c = Chart.getChart('daily-chart');
      return c.data.datasets[0].data.reduce((a, b) => a + b, 0);
    });
    assert.ok(Math.abs(spendToday - 0.0145) < 1e-9, `daily spend ${spendToday}`);
    const shown = await page.evaluate(() => document.documentElement.outerHTML);
    for (const secret of [MESSAGE_TEXT, API_KEY]) assert.ok(!shown.includes(secret), `the page shows "${secret}"`);
    await page.close();
    assert.deepEqual(problems, []);
  } finally {
    await server?.stop();
    await rm(stateDir, { recursive: true, force: true });
  }
});

// Needs the ledger too: a ledger that cannot be opened leaves Vestibar serving, and the panel says why.
test('a ledger that cannot be opened shows as off, with the reason', async (t) => {
  if (!usageServed) {
    t.skip('GET /usage answers 404: this build has no ledger to be off');
    return;
  }
  const stateDir = await mkdtemp(join(tmpdir(), 'vestibar-ledger-'));
  let server;
  try {
    // A file where the ledger's directory should be.
    await writeFile(join(stateDir, 'blocked'), 'not a directory');
    server = await startVestibar({ upstreamURL: upstream.baseURL, llmEndpoint: 'http://127.0.0.1:9/v1/chat/completions',
      extraConfig: ledgerConfig(join(stateDir, 'blocked', 'ledger.sqlite3')), stateDir });
    const base = server.baseURL.replace(/\/v1$/, '');
    const { page, problems } = await watchedPage({ allowUsageFailures: true });
    await page.goto(`${base}/dashboard`);
    const off = page.locator('#usage-off');
    await off.waitFor({ state: 'visible', timeout: 10000 * TIME_FACTOR });
    assert.match(await off.textContent(), /^Ledger off: cannot open .*Not a directory$/);
    await page.close();
    assert.deepEqual(problems, []);
  } finally {
    await server?.stop();
    await rm(stateDir, { recursive: true, force: true });
  }
});
