// Runs build/vestibar as a child process with a configuration written for the test, on a free
// loopback port, and waits until /health answers.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { sleep, TIME_FACTOR } from './time.mjs';

export const LOCAL_MODEL_NAME = 'qwen-test-classifier';

const here = dirname(fileURLToPath(import.meta.url));

// The binary to run: VESTIBAR_BIN when set (CTest sets it), else the default build directory.
export function vestibarBinary() {
  const explicit = process.env.VESTIBAR_BIN;
  return { path: explicit || resolve(here, '../../../build/vestibar'), explicit: Boolean(explicit) };
}

// Bound to port 0, then released: the port is free now, though nothing holds it for us.
export async function freePort() {
  const server = net.createServer();
  await new Promise((ok, fail) => server.once('error', fail).listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  await new Promise((ok) => server.close(ok));
  return port;
}

// `routing`: { localAnswer, classifyStreams, classifyRelayed }, written when given. `extraConfig`: further sections, as YAML.
function configYaml({ port, upstreamURL, llmEndpoint, routing = {}, extraConfig = '' }) {
  const routingLines = [];
  if (routing.localAnswer) routingLines.push(`  local-answer: "${routing.localAnswer}"`);
  if (routing.classifyStreams !== undefined) routingLines.push(`  classify-streams: ${routing.classifyStreams}`);
  if (routing.classifyRelayed !== undefined) routingLines.push(`  classify-relayed: ${routing.classifyRelayed}`);
  return [
    'server:',
    `  bind: "127.0.0.1:${port}"`,
    `  upstream-url: "${upstreamURL}"`,
    '  upstream-timeout-secs: 30',
    'llm:',
    `  endpoint: "${llmEndpoint}"`,
    `  model: "${LOCAL_MODEL_NAME}"`,
    '  timeout-secs: 10',
    'logging:',
    '  level: "debug"',
    // A written section starts from empty intent lists: the default ones are repeated.
    ...(routingLines.length
      ? ['routing:', '  local-only-intents: ["SHELL", "META"]', '  remote-only-intents: ["ARCHITECTURE", "EXPLORATION"]', ...routingLines]
      : []),
    extraConfig,
    '',
  ].join('\n');
}

async function healthy(url) {
  try {
    const res = await fetch(url, { signal: AbortSignal.timeout(1000) });
    return res.status === 200 && (await res.json()).status === 'healthy';
  } catch {
    return false;
  }
}

// Resolves once /health answers; rejects with the process output if it exits or never answers.
async function waitUntilHealthy(child, url, output) {
  const deadline = Date.now() + 15000 * TIME_FACTOR;
  while (Date.now() < deadline) {
    if (child.exitCode !== null || child.signalCode !== null) {
      throw new Error(`vestibar exited (${child.exitCode ?? child.signalCode}) before answering /health:\n${output()}`);
    }
    if (await healthy(url)) return;
    await sleep(20);
  }
  throw new Error(`vestibar did not answer ${url} in time:\n${output()}`);
}

async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((ok) => child.once('exit', ok));
  child.kill('SIGTERM');
  const stopped = await Promise.race([exited.then(() => true), sleep(5000 * TIME_FACTOR).then(() => false)]);
  if (!stopped) {
    child.kill('SIGKILL');
    await exited;
  }
}

// Starts one Vestibar. Its working directory is a fresh temporary directory, so no configuration
// or log file of the checkout is picked up; it is XDG_STATE_HOME too (what Vestibar keeps stays out of the
// user's own state) unless `stateDir` names one that outlives this run. Retries on another port if the
// chosen one was taken.
export async function startVestibar({ upstreamURL, llmEndpoint, routing, extraConfig, stateDir }) {
  const binary = vestibarBinary().path;
  const dir = await mkdtemp(join(tmpdir(), 'vestibar-sdk-'));
  let lastError;
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    const configPath = join(dir, 'vestibar.yaml');
    await writeFile(configPath, configYaml({ port, upstreamURL, llmEndpoint, routing, extraConfig }));
    const child = spawn(binary, ['-c', configPath], {
      cwd: dir,
      env: { ...process.env, NO_COLOR: '1', XDG_STATE_HOME: stateDir ?? dir },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let log = '';
    const keep = (data) => {
      log = (log + data).slice(-64 * 1024);
    };
    child.stdout.on('data', keep);
    child.stderr.on('data', keep);
    child.on('error', (err) => keep(`spawn failed: ${err.message}\n`));
    try {
      await waitUntilHealthy(child, `http://127.0.0.1:${port}/health`, () => log);
      return {
        baseURL: `http://127.0.0.1:${port}/v1`,
        log: () => log,
        exited: () => child.exitCode ?? child.signalCode,
        async stop() {
          await stopChild(child);
          await rm(dir, { recursive: true, force: true });
        },
      };
    } catch (err) {
      lastError = err;
      await stopChild(child);
      if (!/in use/i.test(log)) break;
    }
  }
  await rm(dir, { recursive: true, force: true });
  throw lastError;
}

export function vestibarMissing() {
  const { path, explicit } = vestibarBinary();
  if (existsSync(path)) return null;
  return explicit ? null : `no Vestibar binary at ${path} (build it, or set VESTIBAR_BIN)`;
}
