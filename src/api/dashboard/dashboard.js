// The dashboard: polls /dashboard/data once a second and turns its cumulative counts into the charts.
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

charts.rate = lineChart("rate-chart", "requests / s");
charts.tokens = lineChart("tokens-chart", "tokens since start");
charts.added = lineChart("added-chart", "ms");
poll();
