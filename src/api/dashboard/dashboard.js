// The dashboard: polls /dashboard/data once a second and turns its cumulative counts into the charts, and
// reads the ledger's figures from /usage for the chosen period every 30 s (they change slowly, and each read
// sums the ledger's rows) and when the period changes.
// Every text from the server goes in through textContent, never as markup.
"use strict";

const POLL_MS = 1000;
const HISTORY = 300;  // points kept per chart: five minutes
const WINDOW_MS = 60000;  // added-time percentiles are over this window
const QUANTILES = [["p50", 0.5], ["p90", 0.9], ["p99", 0.99]];
const COLOURS = ["#3366cc", "#dc3912", "#ff9900", "#109618", "#990099", "#0099c6", "#dd4477", "#66aa00",
                 "#b82e2e", "#316395"];

const labels = [];  // one time label per poll, shared by the three charts
let previous = null;  // the last data and when it came, for rates
const addedHistory = [];  // [time, cumulative counts] for the percentile window

function colour(i) { return COLOURS[i % COLOURS.length]; }

function lineChart(id, unit) {
  return new Chart(document.getElementById(id), {
    type: "line",
    data: { labels, datasets: [] },
    options: {
      animation: false,
      maintainAspectRatio: false,
      spanGaps: false,
      elements: { point: { radius: 0 }, line: { borderWidth: 2, tension: 0.2 } },
      interaction: { mode: "index", intersect: false },
      scales: {
        x: { ticks: { maxTicksLimit: 6, maxRotation: 0 } },
        y: { beginAtZero: true, title: { display: true, text: unit } },
      },
      plugins: { legend: { position: "bottom", labels: { boxWidth: 12 } } },
    },
  });
}

const charts = {};

// The dataset named `name`, made (filled with gaps up to now) the first time it is needed.
function dataset(chart, name) {
  let set = chart.data.datasets.find((d) => d.label === name);
  if (!set) {
    const c = colour(chart.data.datasets.length);
    const gaps = new Array(Math.max(labels.length - 1, 0)).fill(null);
    set = { label: name, data: gaps, borderColor: c, backgroundColor: c };
    chart.data.datasets.push(set);
  }
  return set;
}

function push(chart, values) {
  for (const [name, value] of values) dataset(chart, name).data.push(value);
  for (const set of chart.data.datasets) {
    if (set.data.length < labels.length) set.data.push(null);
    while (set.data.length > labels.length) set.data.shift();
  }
}

// The q-quantile of a histogram given by cumulative counts per upper bound (the last for +Inf),
// interpolated within its bucket as Prometheus does.
function quantile(q, bounds, cumulative) {
  const total = cumulative[cumulative.length - 1];
  if (!(total > 0)) return null;
  const rank = q * total;
  let i = 0;
  while (i < cumulative.length - 1 && cumulative[i] < rank) i++;
  if (i >= bounds.length) return bounds[bounds.length - 1];
  const lower = i === 0 ? 0 : bounds[i - 1];
  const below = i === 0 ? 0 : cumulative[i - 1];
  const inBucket = cumulative[i] - below;
  return inBucket > 0 ? lower + (bounds[i] - lower) * (rank - below) / inBucket : bounds[i];
}

function addedPercentiles(now, added) {
  addedHistory.push([now, added.cumulative]);
  while (addedHistory.length > 1 && addedHistory[1][0] <= now - WINDOW_MS) addedHistory.shift();
  const base = addedHistory[0][1];
  const inWindow = added.cumulative.map((n, i) => n - (addedHistory.length > 1 ? base[i] : 0));
  return QUANTILES.map(([name, q]) => {
    const s = quantile(q, added.bounds, inWindow);
    return [name, s === null ? null : s * 1000];
  });
}

function formatDuration(seconds) {
  const s = Math.floor(seconds);
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h} h ${m} min` : m > 0 ? `${m} min ${s % 60} s` : `${s} s`;
}

function clock(ms) { return new Date(ms).toLocaleTimeString(); }

function setText(id, text) { document.getElementById(id).textContent = text; }

function showLocalModel(model) {
  const state = document.getElementById("model-state");
  state.textContent = model.state;
  state.className = `pill ${model.state}`;
  setText("model-checked", model.checked_ms ? `as of ${clock(model.checked_ms)}` : "not asked yet");
  setText("model-error", model.last_error === null ? "none" : model.last_error);
  setText("model-error-time", model.last_error_ms ? `at ${clock(model.last_error_ms)}` : "");
}

function cell(row, text, className) {
  const td = row.insertCell();
  td.textContent = text;
  if (className) td.className = className;
  return td;
}

function showRecent(recent) {
  const body = document.querySelector("#recent tbody");
  const rows = recent.map((r) => {
    const row = document.createElement("tr");
    cell(row, clock(r.time_ms));
    cell(row, r.model, "model").title = r.model;
    cell(row, r.intent === null ? "–" : r.intent);
    cell(row, r.route);
    cell(row, String(r.status), r.status >= 400 ? "status-error" : "");
    cell(row, String(r.input_tokens), "num");
    cell(row, String(r.output_tokens), "num");
    cell(row, r.added_ms.toFixed(2), "num");
    return row;
  });
  body.replaceChildren(...rows);
}

function show(data, now) {
  const total = Object.values(data.requests_by_route).reduce((a, b) => a + b, 0);
  setText("total-requests", String(total));
  setText("in-flight", String(data.in_flight));
  setText("open-connections", String(data.open_connections));
  setText("uptime", formatDuration(data.uptime_seconds));
  showLocalModel(data.local_model);
  showRecent(data.recent);

  labels.push(clock(now));
  if (labels.length > HISTORY) labels.shift();

  const seconds = previous ? (now - previous.now) / 1000 : 0;
  const rates = [];
  for (const [route, count] of Object.entries(data.requests_by_route)) {
    if (count === 0) continue;
    const before = previous ? previous.data.requests_by_route[route] : count;
    rates.push([route, seconds > 0 ? (count - before) / seconds : 0]);
  }
  push(charts.rate, rates);
  push(charts.tokens, data.tokens_by_model.map((t) => [t.model, t.input + t.output]));
  push(charts.added, addedPercentiles(now, data.added_seconds));
  for (const chart of Object.values(charts)) chart.update("none");
  previous = { now, data };
}

async function poll() {
  const status = document.getElementById("connection");
  try {
    const reply = await fetch("/dashboard/data", { cache: "no-store" });
    if (!reply.ok) throw new Error(`status ${reply.status}`);
    const data = await reply.json();
    show(data, Date.now());
    status.textContent = `Live, updated ${clock(Date.now())}`;
    status.className = "";
  } catch (e) {
    status.textContent = `Cannot reach Vestibar (${e.message}); retrying`;
    status.className = "lost";
  }
  setTimeout(poll, POLL_MS);
}

const USAGE_POLL_MS = 30000;
const DAYS_SHOWN_MAX = 400;  // the ledger keeps 400 days by default
const integer = new Intl.NumberFormat("en-US");

// The viewer's zone, in which /usage counts its days: the same days as "today" below.
const TIME_ZONE = Intl.DateTimeFormat().resolvedOptions().timeZone || "UTC";

// Local midnight as an RFC 3339 time, so that "today" is the viewer's day.
function startOfToday() {
  const now = new Date();
  return new Date(now.getFullYear(), now.getMonth(), now.getDate()).toISOString().replace(/\.\d+Z$/, "Z");
}

// The `since` of each period, as /usage takes it.
const PERIODS = { today: startOfToday, "7d": () => "7d", "30d": () => "30d" };
let period = "today";
let usageGeneration = 0;  // a reply to an earlier read (another period) is dropped
let usageTimer = null;
let dailyChart = null;

function formatUsd(x) {
  if (x === null || x === undefined) return "no price";
  if (x > 0 && x < 0.0001) return "< $0.0001";
  return `$${x.toFixed(x !== 0 && Math.abs(x) < 1 ? 4 : 2)}`;
}

function cacheRate(cached, input) { return input > 0 ? `${(100 * cached / input).toFixed(1)} %` : "–"; }

function savedTotal(saved) {
  return saved ? ["cache", "local", "compression"].reduce((sum, k) => sum + (saved[k] ?? 0), 0) : 0;
}

// The reason an error reply gives ({"error": "..."} or {"error": {"message": "..."}}), else its status.
async function failureReason(reply) {
  try {
    const error = (await reply.json()).error;
    const text = typeof error === "string" ? error : typeof error?.message === "string" ? error.message : null;
    if (text) return text;
  } catch (_) {
    // not JSON: the status says it
  }
  return `GET /usage answered status ${reply.status}`;
}

async function usageQuery(since, by) {
  const reply = await fetch(`/usage?${new URLSearchParams({ since, by, tz: TIME_ZONE })}`, { cache: "no-store" });
  return reply.ok ? { data: await reply.json() } : { off: await failureReason(reply) };
}

// Most expensive first; rows without a price after the priced ones, by tokens.
function byCost(a, b) {
  if ((a.cost_usd === null) !== (b.cost_usd === null)) return a.cost_usd === null ? 1 : -1;
  if (a.cost_usd !== b.cost_usd) return b.cost_usd - a.cost_usd;
  return (b.input_tokens + b.output_tokens) - (a.input_tokens + a.output_tokens);
}

function showUsageTable(id, rows, name) {
  const body = document.querySelector(`#${id} tbody`);
  const trs = [...rows].sort(byCost).map((r) => {
    const row = document.createElement("tr");
    cell(row, r[name], "name").title = r[name];
    cell(row, integer.format(r.requests), "num");
    cell(row, integer.format(r.input_tokens), "num");
    cell(row, integer.format(r.cached_input_tokens), "num");
    cell(row, integer.format(r.output_tokens), "num");
    cell(row, formatUsd(r.cost_usd), r.cost_usd === null ? "num no-price" : "num");
    return row;
  });
  body.replaceChildren(...trs);
}

function dayOf(text) {
  const m = /^\d{4}-\d{2}-\d{2}/.exec(text ?? "");
  return m ? m[0] : null;
}

// Every day from `first` to `last` (YYYY-MM-DD), so that days without requests show as empty.
function dayRange(first, last) {
  const days = [];
  const end = Date.parse(`${last}T00:00:00Z`);
  for (let t = Date.parse(`${first}T00:00:00Z`); t <= end && days.length < DAYS_SHOWN_MAX; t += 86400000)
    days.push(new Date(t).toISOString().slice(0, 10));
  return days;
}

function showDaily(data) {
  const rows = new Map(data.rows.map((r) => [r.day, r]));
  const known = [...rows.keys()].sort();
  const ends = [dayOf(data.since), dayOf(data.until), known[0], known[known.length - 1]].filter(Boolean).sort();
  const days = ends.length ? dayRange(ends[0], ends[ends.length - 1]) : [];
  dailyChart.data.labels = days;
  dailyChart.data.datasets[0].data = days.map((d) => rows.get(d)?.cost_usd ?? 0);
  dailyChart.data.datasets[1].data = days.map((d) => {
    const r = rows.get(d);
    return r ? r.input_tokens + r.output_tokens : 0;
  });
  dailyChart.update("none");
}

function showUsage(models, clients, days) {
  document.getElementById("usage-off").hidden = true;
  const t = days.totals;
  setText("usage-spend", formatUsd(t.cost_usd));
  setText("usage-requests", integer.format(t.requests));
  setText("usage-input", integer.format(t.input_tokens));
  setText("usage-output", integer.format(t.output_tokens));
  setText("usage-cache-rate", cacheRate(t.cached_input_tokens, t.input_tokens));
  setText("usage-saved", formatUsd(savedTotal(t.saved_usd)));
  const s = t.saved_usd ?? {};
  setText("usage-saved-detail", `Saved by the cache ${formatUsd(s.cache ?? 0)}, by local answers ` +
          `${formatUsd(s.local ?? 0)}, by compression ${formatUsd(s.compression ?? 0)}.`);
  const unpriced = models.rows.filter((r) => r.cost_usd === null).map((r) => r.model);
  setText("usage-unpriced", unpriced.length ? `No price for ${unpriced.join(", ")}: tokens shown, no cost.` : "");
  showUsageTable("usage-models", models.rows, "model");
  showUsageTable("usage-clients", clients.rows, "client");
  showDaily(days);
}

function showLedgerOff(reason) {
  const off = document.getElementById("usage-off");
  // /usage words it "ledger off: <reason>" for those who read it alone.
  off.textContent = `Ledger off: ${String(reason).replace(/^ledger off:\s*/i, "")}`;
  off.hidden = false;
  for (const id of ["usage-spend", "usage-requests", "usage-input", "usage-output", "usage-cache-rate", "usage-saved"])
    setText(id, "–");
  for (const id of ["usage-saved-detail", "usage-unpriced"]) setText(id, "");
  for (const id of ["usage-models", "usage-clients"]) document.querySelector(`#${id} tbody`).replaceChildren();
  dailyChart.data.labels = [];
  for (const set of dailyChart.data.datasets) set.data = [];
  dailyChart.update("none");
}

async function pollUsage() {
  clearTimeout(usageTimer);
  const generation = ++usageGeneration;
  const since = PERIODS[period]();
  try {
    const replies = await Promise.all(["model", "client", "day"].map((by) => usageQuery(since, by)));
    if (generation !== usageGeneration) return;
    const off = replies.find((r) => r.off !== undefined);
    if (off) showLedgerOff(off.off);
    else showUsage(replies[0].data, replies[1].data, replies[2].data);
    setText("usage-updated", `updated ${clock(Date.now())}`);
  } catch (e) {
    if (generation !== usageGeneration) return;
    setText("usage-updated", `not updated (${e.message}); retrying`);
  }
  usageTimer = setTimeout(pollUsage, USAGE_POLL_MS);
}

function choosePeriod(button) {
  period = button.dataset.period;
  for (const b of document.querySelectorAll(".periods button"))
    b.setAttribute("aria-pressed", String(b === button));
  pollUsage();
}

function dailyChartOf(id) {
  return new Chart(document.getElementById(id), {
    type: "bar",
    data: {
      labels: [],
      datasets: [
        { label: "Spend (USD)", data: [], backgroundColor: colour(0), yAxisID: "usd" },
        { label: "Tokens in + out", type: "line", data: [], borderColor: colour(1), backgroundColor: colour(1),
          yAxisID: "tokens", pointRadius: 2, borderWidth: 2 },
      ],
    },
    options: {
      animation: false,
      maintainAspectRatio: false,
      interaction: { mode: "index", intersect: false },
      scales: {
        x: { ticks: { maxTicksLimit: 10, maxRotation: 0 } },
        usd: { position: "left", beginAtZero: true, title: { display: true, text: "USD" } },
        tokens: { position: "right", beginAtZero: true, grid: { drawOnChartArea: false },
                  title: { display: true, text: "tokens" } },
      },
      plugins: { legend: { position: "bottom", labels: { boxWidth: 12 } } },
    },
  });
}

charts.rate = lineChart("rate-chart", "requests / s");
charts.tokens = lineChart("tokens-chart", "tokens since start");
charts.added = lineChart("added-chart", "ms");
dailyChart = dailyChartOf("daily-chart");
for (const b of document.querySelectorAll(".periods button")) b.addEventListener("click", () => choosePeriod(b));
poll();
pollUsage();
