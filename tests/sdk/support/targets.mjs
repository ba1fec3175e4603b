// Every suite runs twice: through Vestibar, and against the fake upstream directly. A case that fails
// only through Vestibar is Vestibar's fault; one that fails both ways is the test's or the fake's.
import { after, afterEach, before, beforeEach, describe } from 'node:test';
import { startFakeLocalModel, startFakeUpstream, UPSTREAM_MODELS } from './fakes.mjs';
import { LOCAL_MODEL_NAME, startVestibar, vestibarMissing } from './vestibar.mjs';

export const API_KEY = 'sk-test-key';

const TARGETS = [
  { name: 'direct', viaVestibar: false },
  { name: 'vestibar', viaVestibar: true },
];

// SDK_TARGETS=direct (or vestibar) runs one of the two.
function selectedTargets() {
  const wanted = (process.env.SDK_TARGETS || 'direct,vestibar').split(',').map((s) => s.trim());
  return TARGETS.filter((t) => wanted.includes(t.name));
}

// The options for a case that only means something with Vestibar in the path.
export function vestibarOnly(target) {
  return target.viaVestibar ? {} : { skip: 'only meaningful through Vestibar' };
}

// The fakes and, for the Vestibar target, one Vestibar process, shared by the cases of one describe
// block; the fakes' scripts and records are cleared before every case.
class Environment {
  constructor(target) {
    this.target = target;
    this.viaVestibar = target.viaVestibar;
  }

  async start() {
    this.upstream = await startFakeUpstream();
    this.localModel = await startFakeLocalModel();
    if (this.viaVestibar) {
      this.vestibar = await this.startVestibar(this.upstream.baseURL);
      this.baseURL = this.vestibar.baseURL;
    } else {
      this.baseURL = this.upstream.baseURL;
    }
  }

  // A further Vestibar (for an unreachable upstream, or other routing settings); the caller stops it.
  startVestibar(upstreamURL, { routing } = {}) {
    return startVestibar({ upstreamURL, llmEndpoint: this.localModel.endpoint, routing });
  }

  // The model list the SDK should see: Vestibar lists only its local model.
  get expectedModels() {
    if (!this.viaVestibar) return UPSTREAM_MODELS;
    return [{ id: LOCAL_MODEL_NAME, object: 'model', created: 1700000000, owned_by: 'vestibar' }];
  }

  // A crash shows up on the case that caused it, with the process's last output.
  checkAlive() {
    const status = this.vestibar?.exited();
    if (status != null) throw new Error(`vestibar exited (${status}):\n${this.vestibar.log()}`);
  }

  reset() {
    this.upstream.reset();
    this.localModel.reset();
  }

  async stop() {
    await this.vestibar?.stop();
    await this.upstream?.close();
    await this.localModel?.close();
  }
}

export function forEachTarget(label, define) {
  for (const target of selectedTargets()) {
    const missing = target.viaVestibar ? vestibarMissing() : null;
    describe(`${label} via ${target.name}`, missing ? { skip: missing } : {}, () => {
      const env = new Environment(target);
      before(() => env.start());
      after(() => env.stop());
      beforeEach(() => env.reset());
      afterEach(() => env.checkAlive());
      define(env, target);
    });
  }
}
