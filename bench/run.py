#!/usr/bin/env python3
"""End-to-end benchmark of Vestibar against nginx as a reference proxy, on loopback only.

Starts the fakes (nginx answering a fixed chat completion and a fixed classification, and the streaming
fake of bench/loadgen.cpp), nginx as a reverse proxy in front of them and three Vestibar processes (three
more for a --baseline binary), then measures latency, throughput, streaming, memory and start-up time with
the targets interleaved round by round, counts instructions, allocations and system calls per request, and
prints one markdown table (also written to --out). The proxies under test run on one CPU, everything else
on another. Needs nginx, wrk and g++; Python's standard library only.
"""

import argparse
import datetime
import http.client
import json
import os
import platform
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# A plain chat completion of about 400 bytes, as a remote API answers it.
UPSTREAM_REPLY = json.dumps({
    "id": "chatcmpl-bench0000000000000000000001",
    "object": "chat.completion",
    "created": 1700000000,
    "model": "gpt-4o-mini-2024-07-18",
    "choices": [{
        "index": 0,
        "message": {"role": "assistant",
                    "content": "Put a read-through cache in front of the invoice store and drop entries "
                               "on billing events."},
        "logprobs": None,
        "finish_reason": "stop",
    }],
    "usage": {"prompt_tokens": 42, "completion_tokens": 31, "total_tokens": 73},
    "system_fingerprint": "fp_bench0001",
}, separators=(",", ":"))

CHAT_REQUEST = json.dumps({
    "model": "gpt-4o-mini",
    "messages": [
        {"role": "system", "content": "You are a helpful coding assistant."},
        {"role": "user", "content": "Design a caching layer for the billing service, with invalidation."},
    ],
}, separators=(",", ":"))



# Concurrent streams measured, and the share of nginx's added time Vestibar aims at (its throughput aims at
# the inverse share over nginx's).
STREAM_COUNTS = (200, 1000)
# Keep-alive requests of the two counted runs (callgrind, memcheck, strace) whose difference is counted.
INSTRUCTION_RUNS = (100, 300)
NGINX_SHARE = 0.8
THROUGHPUT_OVER_NGINX = 1.2
ALLOCATIONS_PER_REQUEST = 6
# wrk runs on the one CPU the load side has: a second thread would only take turns with the first.
WRK_THREADS = 1


def stream_request(pace_ms):
    """The streaming fake takes its pace from "pace-<ms>" in the model name."""
    return json.dumps({
        "model": f"bench-pace-{pace_ms:g}",
        "stream": True,
        "messages": [{"role": "user", "content": "Explain the retry policy of the billing client."}],
    }, separators=(",", ":"))


def responses_request(pace_ms):
    """A streamed Responses API request, which Vestibar relays as it is."""
    return json.dumps({
        "model": f"bench-pace-{pace_ms:g}",
        "stream": True,
        "input": "Explain the retry policy of the billing client.",
    }, separators=(",", ":"))


# The two kinds of stream: a chat completion (tapped for usage) and a relayed /v1/responses stream.
STREAM_KINDS = (("stream", "/v1/chat/completions", "stream-{}.json"),
                ("responses-stream", "/v1/responses", "responses-{}.json"))


def classification_reply(intent):
    content = json.dumps({"intent": intent, "confidence": 0.9, "reasoning": "bench"}, separators=(",", ":"))
    return json.dumps({
        "id": "chatcmpl-classify",
        "object": "chat.completion",
        "created": 1700000000,
        "model": "qwen2-vl-7b-instruct-q4_k_m",
        "choices": [{"index": 0, "message": {"role": "assistant", "content": content}, "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 250, "completion_tokens": 20, "total_tokens": 270},
    }, separators=(",", ":"))


# The local route answered by the local model; a written routing section names its intents itself.
LOCAL_ANSWER_ROUTING = """routing:
  local-only-intents: ["SHELL", "META"]
  local-answer: "model"
"""


def nginx_quote(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


class Placement:
    """Where processes run. With two CPUs or more, the proxy under test (every Vestibar process, nginx as a
    proxy with its workers) gets the first CPU this script may use and everything else (the fakes, loadgen,
    wrk, this script) the second, so the proxy never takes turns with its load and each proxy has one core.
    With one CPU nothing is pinned."""

    def __init__(self):
        allowed = sorted(os.sched_getaffinity(0))
        self.pinned = len(allowed) >= 2
        self.proxy_cpus = {allowed[0]} if self.pinned else set(allowed)
        self.load_cpus = {allowed[1]} if self.pinned else set(allowed)

    def enter_load_side(self):
        """This script and all it starts without asking otherwise run on the load side."""
        if self.pinned:
            os.sched_setaffinity(0, self.load_cpus)

    def proxy_preexec(self):
        cpus = self.proxy_cpus
        return (lambda: os.sched_setaffinity(0, cpus)) if self.pinned else None

    def proxy_cpu_args(self):
        """loadgen startup's option that spawns the server on the proxy's CPU."""
        return ["--cpu", str(min(self.proxy_cpus))] if self.pinned else []

    def describe(self):
        if not self.pinned:
            return "WARNING: not pinned (one CPU): the proxies, the fakes and the load take turns on it"
        return (f"Pinned: the proxy under test on CPU {cpu_list(self.proxy_cpus)}; the fakes, loadgen and wrk on "
                f"CPU {cpu_list(self.load_cpus)}")


class Vestibar:
    """One Vestibar binary under test: its three serving processes and the names its figures go under. The
    bench makes one for --vestibar and, with --baseline, one more, measured the same way in the same rounds.

    Its processes: "remote" (model answers ARCHITECTURE, upstream the nginx fake: bypass and full pipeline),
    "local" (model answers SHELL, upstream the streaming fake: the local route and the streams), "answer"
    (routing.local-answer: model)."""

    def __init__(self, name, label, exe):
        self.name = name
        self.label = label
        self.exe = Path(exe).resolve()
        self.ok = False
        self.port = {}
        self.procs = {}

    def key(self, role=None):
        """The result names of its figures; the binary under test keeps the names bench-report.json has
        always had ("bypass", "vestibar"), the baseline's carry its name."""
        if role is None:
            return self.name
        return role if self.name == "vestibar" else f"{self.name}-{role}"


class Bench:
    def __init__(self, args):
        self.args = args
        self.run_dir = Path(args.work_dir).resolve()
        self.loadgen = self.run_dir.parent / "loadgen"
        self.procs = []
        self.cores = os.cpu_count() or 1
        self.placement = Placement()
        self.nginx_workers = len(self.placement.proxy_cpus)
        self.fake_workers = len(self.placement.load_cpus)
        self.vestibars = [Vestibar("vestibar", "Vestibar", args.vestibar)]
        if args.baseline:
            self.vestibars.insert(0, Vestibar("baseline", "baseline", args.baseline))
        self.results = {}
        self.seen = {}
        self.errors = {vb.label: 0 for vb in self.vestibars} | {"nginx": 0, "direct": 0}
        self.load_at_start = Path("/proc/loadavg").read_text().split()[0]

    @property
    def measured(self):
        """The Vestibar binaries that started and answer as expected."""
        return [vb for vb in self.vestibars if vb.ok]

    @property
    def main(self):
        return self.vestibars[-1]

    # ---- processes ------------------------------------------------------------------------------

    def start(self, name, argv, proxy=False):
        """Starts a process on the load side, or with proxy=True on the proxy's CPU (with its children)."""
        log = open(self.run_dir / f"{name}.log", "wb")
        proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                preexec_fn=self.placement.proxy_preexec() if proxy else None)
        proc.bench_name = name
        self.procs.append(proc)
        return proc

    def stop(self, proc):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if proc in self.procs:
            self.procs.remove(proc)

    def stop_all(self):
        for proc in list(reversed(self.procs)):
            self.stop(proc)

    def ports(self, n):
        if n == 0:
            return []
        out = subprocess.run([str(self.loadgen), "ports", str(n)], check=True, capture_output=True, text=True)
        return [int(p) for p in out.stdout.split()]

    def loadgen_json(self, argv, timeout=120):
        out = subprocess.run([str(self.loadgen)] + argv, capture_output=True, text=True, timeout=timeout)
        if out.returncode != 0:
            raise RuntimeError(f"loadgen {argv[0]} failed: {out.stderr.strip()}")
        return json.loads(out.stdout.strip().splitlines()[-1])

    # ---- HTTP checks ----------------------------------------------------------------------------

    @staticmethod
    def request(port, method, path, body=None, headers=None, timeout=5):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        try:
            hdrs = dict(headers or {})
            if body is not None:
                hdrs["Content-Type"] = "application/json"
            conn.request(method, path, body=body, headers=hdrs)
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def wait_ready(self, port, path, proc, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                return False
            try:
                status, _ = self.request(port, "GET", path, timeout=1)
                if status == 200:
                    return True
            except OSError:
                pass
            time.sleep(0.01)
        return False

    # ---- set-up ---------------------------------------------------------------------------------

    def build_loadgen(self):
        src = ROOT / "bench" / "loadgen.cpp"
        if self.loadgen.exists() and self.loadgen.stat().st_mtime >= src.stat().st_mtime:
            return
        print(f"bench: compiling {self.loadgen}", flush=True)
        subprocess.run(["g++", "-std=c++20", "-O2", "-Wall", "-o", str(self.loadgen), str(src)], check=True)

    def nginx_conf(self, name, servers, upstreams="", workers=1):
        d = self.run_dir / name
        (d / "tmp").mkdir(parents=True, exist_ok=True)
        temp_paths = "".join(f"    {k}_temp_path {d}/tmp/{k};\n"
                             for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        conf = f"""daemon off;
master_process on;
worker_processes {workers};
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{
    worker_connections 4096;
}}
http {{
    access_log off;
{temp_paths}    keepalive_requests 10000000;
    keepalive_timeout 300s;
{upstreams}{servers}}}
"""
        (d / "nginx.conf").write_text(conf)
        return ["nginx", "-p", str(d), "-e", str(d / "error.log"), "-c", str(d / "nginx.conf")]

    @staticmethod
    def proxy_location(path, upstream):
        return f"""        location {path} {{
            proxy_pass http://{upstream};
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_buffering off;
        }}
"""

    def proxy_conf(self, name, port, stream_port):
        upstreams = f"""    upstream fake {{
        server 127.0.0.1:{self.p_upstream};
        keepalive 64;
        keepalive_requests 10000000;
    }}
    upstream fake_stream {{
        server 127.0.0.1:{self.p_stream};
        keepalive 64;
    }}
"""
        health = "        location = /health {\n            default_type application/json;\n" \
                 "            return 200 '{\"status\":\"healthy\"}';\n        }\n"
        servers = (f"    server {{\n        listen 127.0.0.1:{port} backlog=4096;\n{health}"
                   f"{self.proxy_location('/v1/', 'fake')}    }}\n"
                   f"    server {{\n        listen 127.0.0.1:{stream_port} backlog=4096;\n"
                   f"{self.proxy_location('/', 'fake_stream')}    }}\n")
        return self.nginx_conf(name, servers, upstreams, self.nginx_workers)

    def vestibar_conf(self, vb, tag, port, upstream_port, model_path, extra=""):
        """A configuration of one Vestibar process; each has a ledger of its own in the run directory, on as
        by default, so that no two processes share a writer's file and the user's own ledger is left alone."""
        name = f"{vb.name}-{tag}"
        path = self.run_dir / f"{name}.yaml"
        path.write_text(f"""server:
  bind: "127.0.0.1:{port}"
  upstream-url: "http://127.0.0.1:{upstream_port}/v1"
  upstream-timeout-secs: 60
llm:
  endpoint: "http://127.0.0.1:{self.p_model}{model_path}"
  timeout-secs: 10
logging:
  level: "warn"
ledger:
  path: "{self.run_dir / (name + '.sqlite3')}"
{extra}""")
        return [str(vb.exe), "-c", str(path)]

    def setup(self):
        if self.run_dir.exists():
            shutil.rmtree(self.run_dir)
        self.run_dir.mkdir(parents=True)
        self.build_loadgen()
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = 65536 if hard == resource.RLIM_INFINITY else min(65536, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))

        self.p_upstream, self.p_model, self.p_nginx, self.p_nginx_stream = self.ports(4)
        (self.run_dir / "request.json").write_text(CHAT_REQUEST)
        for streams in STREAM_COUNTS:
            (self.run_dir / f"stream-{streams}.json").write_text(stream_request(self.pace(streams)))
            (self.run_dir / f"responses-{streams}.json").write_text(responses_request(self.pace(streams)))

        fake_servers = f"""    server {{
        listen 127.0.0.1:{self.p_upstream} backlog=4096;
        location = /v1/chat/completions {{
            default_type application/json;
            return 200 {nginx_quote(UPSTREAM_REPLY)};
        }}
        location = /health {{
            return 200 'ok';
        }}
    }}
    server {{
        listen 127.0.0.1:{self.p_model} backlog=4096;
        location = /remote/chat/completions {{
            default_type application/json;
            return 200 {nginx_quote(classification_reply("ARCHITECTURE"))};
        }}
        location = /local/chat/completions {{
            default_type application/json;
            return 200 {nginx_quote(classification_reply("SHELL"))};
        }}
        location = /health {{
            return 200 'ok';
        }}
    }}
"""
        fakes = self.start("fakes", self.nginx_conf("nginx-fakes", fake_servers, workers=self.fake_workers))
        if not self.wait_ready(self.p_upstream, "/health", fakes):
            sys.exit(f"bench: the fake upstream (nginx) did not start; see {self.run_dir}/fakes.log")

        stream = self.start("stream-fake", [str(self.loadgen), "serve-stream", "--events", str(self.args.events),
                                            "--pace-ms", str(self.args.pace_ms), "--lifetime", "1200"])
        self.p_stream = self.wait_port_line(stream)

        proxy = self.start("nginx-proxy", self.proxy_conf("nginx-proxy", self.p_nginx, self.p_nginx_stream),
                           proxy=True)
        if not self.wait_ready(self.p_nginx, "/health", proxy):
            sys.exit(f"bench: nginx as proxy did not start; see {self.run_dir}/nginx-proxy.log")
        self.seen["nginx"] = process_view(proxy.pid)
        self.seen["fakes"] = process_view(fakes.pid)
        self.seen["loadgen"] = process_view(stream.pid)

        if self.args.no_vestibar:
            print("bench: WARNING: no Vestibar measured (--no-vestibar)", flush=True)
        else:
            for vb in self.vestibars:
                vb.ok = self.start_vestibar(vb)
        self.check_replies()

    def wait_port_line(self, proc):
        log = self.run_dir / f"{proc.bench_name}.log"
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            text = log.read_text() if log.exists() else ""
            if text.strip():
                return json.loads(text.splitlines()[0])["port"]
            time.sleep(0.01)
        sys.exit("bench: the streaming fake did not start")

    def start_vestibar(self, vb):
        if not vb.exe.exists():
            print(f"bench: WARNING: {vb.label} not measured: {vb.exe} missing", flush=True)
            return False
        # Every request of one process goes to the same upstream URL, hence one process per upstream.
        confs = {"remote": (self.p_upstream, "/remote/chat/completions", ""),
                 "local": (self.p_stream, "/local/chat/completions", ""),
                 # The fake's SHELL classification is a chat completion too, and serves as the answer.
                 "answer": (self.p_upstream, "/local/chat/completions", LOCAL_ANSWER_ROUTING)}
        for role, port in zip(confs, self.ports(len(confs))):
            upstream, model_path, extra = confs[role]
            vb.port[role] = port
            vb.procs[role] = self.start(f"{vb.name}-{role}",
                                        self.vestibar_conf(vb, role, port, upstream, model_path, extra), proxy=True)
        for role, proc in vb.procs.items():
            if not self.wait_ready(vb.port[role], "/health", proc):
                print(f"bench: WARNING: {vb.label} did not answer /health; see {self.run_dir}/{proc.bench_name}.log",
                      flush=True)
                return False
        self.seen[vb.name] = process_view(vb.procs["remote"].pid)
        return True

    def check_replies(self):
        body = CHAT_REQUEST.encode()
        proxied = b"chatcmpl-bench0000"
        checks = [(None, "direct", self.p_upstream, {}, b""), (None, "nginx", self.p_nginx, {}, proxied)]
        for vb in self.measured:
            checks += [(vb, "bypass", vb.port["remote"], {"x-vestibar-bypass": "true"}, proxied),
                       (vb, "pipeline", vb.port["remote"], {}, proxied),
                       (vb, "local route", vb.port["local"], {}, b"vestibar-local"),
                       (vb, "local answer", vb.port["answer"], {}, b"chatcmpl-classify")]
        for vb, name, port, headers, expected in checks:
            status, reply = self.request(port, "POST", "/v1/chat/completions", body, headers)
            if status == 200 and expected in reply:
                continue
            print(f"bench: WARNING: {vb.label + ' ' if vb else ''}{name} answered {status}: {reply[:200]!r}",
                  flush=True)
            if vb is None:
                sys.exit("bench: the reference set-up does not answer as expected")
            vb.ok = False

    # ---- measures -------------------------------------------------------------------------------

    def latency_targets(self):
        body = str(self.run_dir / "request.json")
        t = [("direct", self.p_upstream, "/v1/chat/completions", []),
             ("nginx", self.p_nginx, "/v1/chat/completions", []),
             ("model", self.p_model, "/remote/chat/completions", [])]
        bypass = ["--header", "x-vestibar-bypass: true"]
        for vb in self.measured:
            t += [(vb.key("bypass"), vb.port["remote"], "/v1/chat/completions", bypass),
                  (vb.key("pipeline"), vb.port["remote"], "/v1/chat/completions", []),
                  (vb.key("local"), vb.port["local"], "/v1/chat/completions", []),
                  (vb.key("answer"), vb.port["answer"], "/v1/chat/completions", [])]
        return [(name, port, path, extra + ["--body-file", body]) for name, port, path, extra in t]

    def measure_latency(self):
        rates = {1: self.args.rate_1, 10: self.args.rate_10}
        targets = self.latency_targets()
        for conc in (1, 10):
            for rnd in range(self.args.rounds):
                for name, port, path, extra in rotate(targets, rnd):
                    self.attempt(("latency", conc, name), rnd, lambda: self.loadgen_json(
                        ["rate", "--port", str(port), "--path", path, "--rate", str(rates[conc]),
                         "--concurrency", str(conc), "--duration", str(self.args.latency_secs),
                         "--warmup", "0.3"] + extra))
            print(f"bench: latency at {conc} in flight done", flush=True)

    def measure_throughput(self):
        lua = self.run_dir / "post.lua"
        lua.write_text("wrk.method = \"POST\"\nwrk.body = " + json.dumps(CHAT_REQUEST) + "\n"
                       "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                       "wrk.headers[\"x-vestibar-bypass\"] = \"true\"\n")
        targets = [("direct", self.p_upstream), ("nginx", self.p_nginx)]
        targets += [(vb.key("bypass"), vb.port["remote"]) for vb in self.measured]
        for conns in (32, 256):
            for rnd in range(self.args.rounds):
                for name, port in rotate(targets, rnd):
                    self.attempt(("throughput", conns, name), rnd,
                                 lambda: run_wrk(port, conns, self.args.wrk_secs, lua))
            print(f"bench: throughput at {conns} connections done", flush=True)

    def pace(self, streams):
        return self.args.pace_ms if streams < 1000 else self.args.pace_ms_1000

    def measure_streaming(self):
        targets = [("direct", self.p_stream), ("nginx", self.p_nginx_stream)]
        targets += [(vb.key(), vb.port["local"]) for vb in self.measured]
        for kind, path, body in STREAM_KINDS:
            for streams in STREAM_COUNTS:
                for rnd in range(self.args.rounds):
                    for name, port in rotate(targets, rnd):
                        self.attempt((kind, streams, name), rnd, lambda: self.loadgen_json(
                            ["stream", "--port", str(port), "--path", path,
                             "--body-file", str(self.run_dir / body.format(streams)),
                             "--streams", str(streams), "--ramp-ms", str(self.pace(streams)), "--timeout", "60"]))
                        time.sleep(0.2)
                print(f"bench: {path} streaming with {streams} streams done", flush=True)

    def measure_memory(self):
        """Fresh processes in every round, so the peak belongs to the 1,000 streams alone: RSS once started
        and idle, then the high-water mark after 1,000 streams."""
        body = str(self.run_dir / "stream-1000.json")
        targets = [("nginx", None)] + [(vb.key(), vb) for vb in self.measured]
        for rnd in range(self.args.rounds):
            for name, vb in rotate(targets, rnd):
                port, stream_port = self.ports(2)
                if vb is None:
                    argv = self.proxy_conf("nginx-memory", port, stream_port)
                else:
                    argv = self.vestibar_conf(vb, "memory", port, self.p_stream, "/local/chat/completions")
                    stream_port = port
                proc = self.start(f"{name}-memory", argv, proxy=True)
                self.attempt(("memory", name), rnd, lambda: self.memory_run(proc, port, stream_port, body))
                self.stop(proc)
        print("bench: memory done", flush=True)

    def memory_run(self, proc, port, stream_port, body):
        if not self.wait_ready(port, "/health", proc):
            raise RuntimeError(f"did not start; see {self.run_dir}/{proc.bench_name}.log")
        time.sleep(0.5)
        idle = process_tree_kib(proc.pid, "VmRSS")
        streams = self.loadgen_json(["stream", "--port", str(stream_port), "--path", "/v1/chat/completions",
                                     "--body-file", body, "--streams", "1000", "--ramp-ms", str(self.pace(1000)),
                                     "--timeout", "60"])
        return {"idle_kib": idle, "peak_kib": process_tree_kib(proc.pid, "VmHWM"), "errors": streams["errors"],
                "streams": streams}

    def measure_startup(self):
        p_n, p_ns = self.ports(2)
        cmds = [("nginx", self.proxy_conf("nginx-startup", p_n, p_ns), p_n)]
        for vb, port in zip(self.measured, self.ports(len(self.measured))):
            cmds.append((vb.key(), self.vestibar_conf(vb, "startup", port, self.p_upstream,
                                                      "/remote/chat/completions"), port))
        pin = self.placement.proxy_cpu_args()
        for rnd in range(self.args.starts):
            for name, argv, port in rotate(cmds, rnd):
                res = self.attempt(("startup-run", name), rnd, lambda: self.loadgen_json(
                    ["startup", "--port", str(port), "--path", "/health", "--runs", "1"] + pin + ["--"] + argv,
                    timeout=30))
                if res and res["failures"] == 0:
                    self.results.setdefault(("startup", name), []).append(res["start_p50_us"])
        print("bench: start-up done", flush=True)

    def measure_instructions(self):
        """User-space instructions per bypassed request, counted by callgrind: the same process serves 100,
        then in a second run 300, keep-alive requests one after the other, and the difference of the two
        totals over 200 leaves start-up and shutdown out. nginx runs as one process (no master) for the
        same count. Deterministic where the timed phases are not, so that a change to the request path
        shows its cost on a busy machine too."""
        if shutil.which("valgrind") is None:
            print("bench: WARNING: valgrind not found; instructions skipped", flush=True)
            return
        self.count_per_request("instructions", "callgrind", self.callgrind_total)
        print("bench: instructions done", flush=True)

    def measure_allocations(self):
        """Heap allocations per bypassed request (malloc, calloc, realloc, new, over every thread): memcheck's
        "total heap usage" of a 100- and a 300-request run, the difference over 200, as for instructions."""
        if shutil.which("valgrind") is None:
            print("bench: WARNING: valgrind not found; allocations skipped", flush=True)
            return
        self.count_per_request("allocations", "memcheck", self.memcheck_total)
        print("bench: allocations done", flush=True)

    def measure_syscalls(self):
        """System calls per bypassed request, counted by strace over every thread, as the instructions are:
        the difference of a 100- and a 300-request run over 200."""
        if shutil.which("strace") is None:
            print("bench: WARNING: strace not found; system calls skipped", flush=True)
            return
        self.count_per_request("syscalls", "strace", self.strace_total)
        print("bench: system calls done", flush=True)

    def count_per_request(self, key, tag, total):
        for vb in self.measured + [None]:
            totals = []
            for n in INSTRUCTION_RUNS:
                totals.append(self.counted_run(vb, n, tag, total))
                if totals[-1] is None:
                    break
            else:
                name = vb.key() if vb else "nginx"
                self.results[(key, name)] = (totals[1] - totals[0]) / (INSTRUCTION_RUNS[1] - INSTRUCTION_RUNS[0])

    @staticmethod
    def callgrind_total(out):
        def run(argv):
            return ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"] + argv

        def total():
            for line in out.read_text().splitlines() if out.exists() else []:
                if line.startswith(("summary:", "totals:")):
                    return int(line.split()[1])
            return None
        return run, total

    @staticmethod
    def memcheck_total(out):
        def run(argv):
            return ["valgrind", "--tool=memcheck", "--leak-check=no", f"--log-file={out}"] + argv

        def total():
            text = out.read_text() if out.exists() else ""
            m = re.search(r"total heap usage: ([\d,]+) allocs", text)
            return int(m.group(1).replace(",", "")) if m else None
        return run, total

    @staticmethod
    def strace_total(out):
        def run(argv):
            return ["strace", "-f", "-c", "-o", str(out)] + argv

        def total():
            for line in out.read_text().splitlines() if out.exists() else []:
                fields = line.split()
                if fields and fields[-1] == "total":
                    # seconds, usecs/call (may be blank), calls, [errors,] "total"
                    numbers = [f for f in fields[:-1] if re.fullmatch(r"[\d.]+", f)]
                    return int(numbers[-2]) if len(numbers) >= 4 else int(numbers[-1])
            return None
        return run, total

    def counted_run(self, vb, requests, tool, make):
        """One run of a Vestibar binary (vb) or of nginx (None) under a counting tool, `requests` bypassed
        requests long; the tool's total, or None."""
        port, spare = self.ports(2)
        name = vb.key() if vb else "nginx"
        tag = f"{name}-{tool}-{requests}"
        if vb:
            argv = self.vestibar_conf(vb, f"{tool}-{requests}", port, self.p_upstream, "/remote/chat/completions")
        else:
            argv = self.proxy_conf(tag, port, spare)
            conf = self.run_dir / tag / "nginx.conf"
            conf.write_text(conf.read_text().replace("master_process on;", "master_process off;"))
        out = self.run_dir / f"{tag}.out"
        wrap, read_total = make(out)
        # Pinned like the timed runs, so that Vestibar sizes its loops alike; the counts do not depend on it.
        proc = self.start(tag, wrap(argv), proxy=True)
        # Polled by connecting only, and rarely: each poll is work the difference should not see.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.25)
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            for _ in range(requests):
                conn.request("POST", "/v1/chat/completions", body=CHAT_REQUEST,
                             headers={"Content-Type": "application/json", "x-vestibar-bypass": "true"})
                resp = conn.getresponse()
                resp.read()
                if resp.status != 200:
                    raise OSError(f"status {resp.status}")
            conn.close()
        except OSError as e:
            print(f"bench: WARNING: {tag}: {e}", flush=True)
            self.count_errors(name, 1)
            self.stop(proc)
            return None
        # Under strace the server is the tracer's child: the signal goes to the server, and the tracer
        # writes its summary when the server has ended.
        target = proc.pid
        if tool == "strace":
            children = Path(f"/proc/{proc.pid}/task/{proc.pid}/children").read_text().split()
            target = int(children[0]) if children else proc.pid
        # Slowed down by the tool, nginx may take SIGQUIT just before it waits for events again, and then
        # wait on: it gets the signal again until it ends. Vestibar gets one: a second ends it before its drain.
        sig, tries, wait = (signal.SIGINT, 1, 60) if vb else (signal.SIGQUIT, 60, 1)
        for _ in range(tries):
            try:
                os.kill(target, sig)
            except ProcessLookupError:
                pass
            try:
                proc.wait(wait)
                break
            except subprocess.TimeoutExpired:
                pass
        self.stop(proc)
        result = read_total()
        if result is None:
            print(f"bench: WARNING: {tag}: no {tool} totals", flush=True)
        return result

    def attempt(self, key, rnd, measure):
        """Runs one measurement of one round; a target that fails is reported, not fatal."""
        name = key[-1]
        try:
            res = measure()
        except (RuntimeError, subprocess.SubprocessError, AttributeError, ValueError, IndexError) as e:
            print(f"bench: WARNING: {' '.join(map(str, key))}, round {rnd + 1}: {e}", flush=True)
            self.count_errors(name, 1)
            return None
        self.results.setdefault(key, {})[rnd] = res
        self.count_errors(name, res.get("errors", res.get("failures", 0)))
        return res

    def count_errors(self, name, n):
        """Errors go to the column of the result name: direct, nginx or the Vestibar binary it belongs to."""
        if name in ("direct", "model", "nginx"):
            who = "nginx" if name == "nginx" else "direct"
        else:
            who = next((vb.label for vb in self.vestibars if vb.name != "vestibar" and name.startswith(vb.name)),
                       self.main.label)
        self.errors[who] += n

    # ---- report ---------------------------------------------------------------------------------

    def med(self, key, fn):
        runs = self.results.get(key)
        if not runs:
            return None
        return statistics.median(fn(r) for r in runs.values())

    def med_diff(self, key_a, key_b, field):
        """Median over rounds of a[field] - b[field]: each round's noise hits both targets alike."""
        a, b = self.results.get(key_a) or {}, self.results.get(key_b) or {}
        rounds = sorted(set(a) & set(b))
        if not rounds:
            return None
        return statistics.median(a[r][field] - b[r][field] for r in rounds)

    def report(self):
        t = Table(self.vestibars)
        each = lambda fn: (lambda vb: fn(vb) if vb.ok else None)

        for conc in (1, 10):
            rate = self.args.rate_1 if conc == 1 else self.args.rate_10 * 10
            flight = f"{rate:,} req/s"
            for q in ("p50", "p99"):
                f = f"lat_{q}_us"
                lat = lambda n: self.med(("latency", conc, n), lambda r: r[f])
                added = lambda n: self.med_diff(("latency", conc, n), ("latency", conc, "direct"), f)
                direct, nginx, model = lat("direct"), lat("nginx"), lat("model")
                add_n = added("nginx")
                share = Goal.at_most(None if add_n is None else add_n * NGINX_SHARE, f"{NGINX_SHARE}× nginx")
                budget = Goal.at_most(None if model is None else model + 50, f"model round trip {fmt(model)} + 50 µs")
                over_bypass = lambda role: each(lambda vb: self.med_diff(
                    ("latency", conc, vb.key(role)), ("latency", conc, vb.key("bypass")), f))

                t.add(f"Latency, bypass, {flight}, {q} (µs)", each(lambda vb: lat(vb.key("bypass"))), nginx, direct)
                t.add(f"Added over direct, bypass, {flight}, {q} (µs)", each(lambda vb: added(vb.key("bypass"))),
                      add_n, None, share)
                t.add(f"Latency, full pipeline, {flight}, {q} (µs)", each(lambda vb: lat(vb.key("pipeline"))),
                      nginx, direct)
                own = lambda vb: (None if model is None or added(vb.key("pipeline")) is None
                                  else added(vb.key("pipeline")) - model)
                t.add(f"Added over direct, full pipeline less the model round trip, {flight}, {q} (µs)", each(own),
                      add_n, None, share)
                t.add(f"Pipeline over bypass, {flight}, {q} (µs)", over_bypass("pipeline"), None, None, budget)
                t.add(f"Latency, local route, {flight}, {q} (µs)", each(lambda vb: lat(vb.key("local"))), nginx,
                      direct)
                t.add(f"Latency, local answer by the model, {flight}, {q} (µs)",
                      each(lambda vb: lat(vb.key("answer"))), nginx, direct)
                t.add(f"Local answer over bypass, {flight}, {q} (µs)", over_bypass("answer"), None, None, budget)

        for conns in (32, 256):
            rps = lambda n: self.med(("throughput", conns, n), lambda r: r["rps"])
            n = rps("nginx")
            t.add(f"Throughput, bypass, {conns} connections (req/s)", each(lambda vb: rps(vb.key("bypass"))), n,
                  rps("direct"), Goal.at_least(None if n is None else n * THROUGHPUT_OVER_NGINX,
                                               f"{THROUGHPUT_OVER_NGINX}× nginx"))

        count = lambda key: (lambda vb: self.results.get((key, vb.key())), self.results.get((key, "nginx")))
        ins, ins_n = count("instructions")
        t.add("User-space instructions per bypassed request (callgrind)", ins, ins_n, None,
              Goal.at_most(ins_n, "nginx"))
        allocs, allocs_n = count("allocations")
        t.add("Allocations per bypassed request (memcheck)", allocs, allocs_n, None,
              Goal.at_most(ALLOCATIONS_PER_REQUEST, str(ALLOCATIONS_PER_REQUEST)))
        calls, calls_n = count("syscalls")
        t.add("System calls per bypassed request (strace)", calls, calls_n, None, Goal.at_most(calls_n, "nginx"))

        for kind, path, _ in STREAM_KINDS:
            # Chat streams keep their labels; relayed ones say so.
            pre = "" if kind == "stream" else f"Relayed {path}: "
            for streams in STREAM_COUNTS:
                for label, field in (("Time to first byte", "ttfb"), ("Per-event delay", "delay")):
                    for q in ("p50", "p99"):
                        f = f"{field}_{q}_us"
                        s = lambda n: self.med((kind, streams, n), lambda r: r[f])
                        added = lambda n: self.med_diff((kind, streams, n), (kind, streams, "direct"), f)
                        t.add(f"{pre}{label}, {streams} streams, {q} (µs)", each(lambda vb: s(vb.key())), s("nginx"),
                              s("direct"))
                        add_n = added("nginx")
                        share = NGINX_SHARE if q == "p50" else 1.0
                        t.add(f"{pre}{label} added over direct, {streams} streams, {q} (µs)",
                              each(lambda vb: added(vb.key())), add_n, None,
                              Goal.at_most(None if add_n is None else add_n * share,
                                           "nginx" if share == 1.0 else f"{share}× nginx"))
                flags = lambda n: self.unbuffered((kind, streams, n), (kind, streams, "direct"))
                ves = [flags(vb.key()) for vb in self.vestibars]
                t.add_text(f"{pre}Every event unbuffered, {streams} streams", [text for _, text in ves],
                           flags("nginx")[1], flags("direct")[1],
                           Goal.verdicts("every event as sent", [ok for ok, _ in ves], t.labels))

        for label, field, limit in (("Idle RSS after start (MiB)", "idle_kib", 8),
                                    ("Peak RSS, 1,000 streams (MiB)", "peak_kib", 64)):
            mib = lambda n: self.med(("memory", n), lambda r: r[field] / 1024)
            t.add(label, each(lambda vb: mib(vb.key())), mib("nginx"), None, Goal.at_most(limit, f"{limit} MiB"))

        start = lambda n: (statistics.median(self.results[("startup", n)]) / 1000
                           if self.results.get(("startup", n)) else None)
        t.add(f"Start to first /health, median of {self.args.starts} (ms)", each(lambda vb: start(vb.key())),
              start("nginx"), None, Goal.at_most(20, "20 ms"))
        t.add_text("Errors (all phases)", [str(self.errors[vb.label]) if vb.ok else "—" for vb in self.vestibars],
                   str(self.errors["nginx"]), str(self.errors["direct"]))
        return t.markdown()

    def late_share(self, key):
        runs = list((self.results.get(key) or {}).values())
        events = sum(r["events"] for r in runs)
        return sum(r["held_back"] for r in runs), events, sum(r["errors"] for r in runs)

    def unbuffered(self, key, direct_key):
        """Late events beyond the direct runs' own (a loaded machine delays some events on any path)."""
        held, events, lost = self.late_share(key)
        if not events:
            return None, "—"
        d_held, d_events, _ = self.late_share(direct_key)
        excess = held / events - (d_held / d_events if d_events else 0)
        ok = lost == 0 and excess <= 0.01
        detail = f"{held} of {events} late" + (f", {lost} streams failed" if lost else "")
        return ok, f"{'yes' if ok else 'no'} ({detail})"

    def preface(self):
        nginx_version = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip()
        a = self.args
        return (f"# Vestibar end-to-end benchmark\n\n"
                f"{datetime.datetime.now().isoformat(timespec='seconds')}, {platform.node()}, "
                f"{self.cores} cores, Linux {platform.release()}, {nginx_version.replace('nginx version: ', '')}, "
                f"load average {self.load_at_start} at the start. "
                f"Loopback only; each timed figure is the median of {a.rounds} interleaved rounds (memory: fresh "
                f"processes each round; start-up: the median of {a.starts} interleaved starts; the counted "
                f"figures come from one pair of runs each).\n\n"
                f"{self.placement_text()}\n\n"
                f"Latency: open-loop, {a.rate_1} req/s at 1 in flight and {a.rate_10} bursts/s of 10 at 10 in flight, "
                f"{a.latency_secs} s per round, timed from the scheduled send. Throughput: wrk, {a.wrk_secs} s, "
                f"{WRK_THREADS} thread for every target. Streams: {a.events} events {a.pace_ms:g} ms apart "
                f"({a.pace_ms_1000:g} ms with 1,000 streams), "
                f"then usage and [DONE] (relayed /v1/responses streams: the Responses API's delta events, then "
                f"response.completed with the usage); the streams start evenly over one pace interval; "
                f"an event is late when it "
                f"arrived after the next one was sent. "
                f"Added figures are target minus direct in the same round. "
                f"nginx: keepalive 64 upstream pool, proxy_buffering off. In the pipeline, "
                f"local-route and local-answer rows the nginx and direct columns repeat the plain proxy and direct "
                f"figures. "
                f"RSS of nginx is the sum over master and workers. Each Vestibar process has its own ledger, on.\n")

    def placement_text(self):
        """Where things ran and how many workers each proxy had, as configured and as seen in /proc."""
        seen = lambda n, what: self.seen.get(n, {}).get(what, "?")
        text = (f"{self.placement.describe()}. nginx as proxy: worker_processes {self.nginx_workers} "
                f"(seen: CPUs {seen('nginx', 'cpus')}, {seen('nginx', 'children')} worker(s)); the nginx fakes: "
                f"worker_processes {self.fake_workers} (CPUs {seen('fakes', 'cpus')}). ")
        for vb in self.vestibars:
            if vb.name in self.seen:
                text += (f"{vb.label} ({vb.exe}): one event loop per CPU it may run on, so "
                         f"{len(self.placement.proxy_cpus)} (seen: CPUs {seen(vb.name, 'cpus')}, "
                         f"{seen(vb.name, 'threads')} threads in all). ")
            else:
                text += f"{vb.label} ({vb.exe}): not measured. "
        return text.rstrip()


def rotate(items, n):
    n %= len(items)
    return items[n:] + items[:n]


def fmt(x):
    if x is None:
        return "—"
    if abs(x) >= 100:
        return f"{x:,.0f}"
    if abs(x) >= 10:
        return f"{x:.1f}"
    return f"{x:.2f}"


def ratio(a, b):
    if a is None or b is None or b <= 0 or a < 0:
        return "—"
    return f"{a / b:.2f}"


def yes_no(ok):
    return "met" if ok else "missed"


class Goal:
    """A target: a figure at most (or at least) `limit`, which is None when its reference was not measured."""

    def __init__(self, sign, limit, what):
        self.sign, self.limit, self.what = sign, limit, what

    @classmethod
    def at_most(cls, limit, what):
        return cls("≤", limit, what)

    @classmethod
    def at_least(cls, limit, what):
        return cls("≥", limit, what)

    def met(self, v):
        if v is None or self.limit is None:
            return None
        return v <= self.limit if self.sign == "≤" else v >= self.limit

    def verdict(self, values, labels):
        return Goal.verdicts(f"{self.sign} {self.what}", [self.met(v) for v in values], labels)

    @staticmethod
    def verdicts(what, oks, labels):
        """The target and whether the binary under test (last) met it, then any other binary's in brackets."""
        text = what if oks[-1] is None else f"{what}: {yes_no(oks[-1])}"
        others = [f"{label}: {yes_no(ok)}" for ok, label in zip(oks[:-1], labels) if ok is not None]
        return text + (f" ({', '.join(others)})" if others else "")


class Table:
    """The report: each figure for every Vestibar binary (the baseline first, when there is one), nginx and
    direct, each binary's ratio to nginx, the ratio to direct of the binary under test, and the target."""

    def __init__(self, vestibars):
        self.labels = [vb.label for vb in vestibars]
        self.vestibars = vestibars
        self.rows = []

    def add(self, label, value, n, d, goal=None):
        """`value` gives a binary's figure from its Vestibar."""
        vals = [value(vb) for vb in self.vestibars]
        self.rows.append([label] + [fmt(v) for v in vals] + [fmt(n), fmt(d)] +
                         [ratio(v, n) for v in reversed(vals)] + [ratio(vals[-1], d)] +
                         [goal.verdict(vals, self.labels) if goal else ""])

    def add_text(self, label, texts, n, d, target=""):
        self.rows.append([label] + texts + [n, d] + [""] * (len(self.vestibars) + 1) + [target])

    def markdown(self):
        main = self.labels[-1]
        header = (["Figure"] + self.labels + ["nginx", "direct"] + [f"{v} ÷ nginx" for v in reversed(self.labels)] +
                  [f"{main} ÷ direct", "Target"])
        align = ["---"] + ["---:"] * (len(header) - 2) + ["---"]
        lines = ["| " + " | ".join(r) + " |" for r in [header, align] + self.rows]
        return "\n".join(lines)


def run_wrk(port, conns, secs, lua):
    out = subprocess.run(["wrk", "-t", str(WRK_THREADS), "-c", str(conns), "-d", f"{secs}s", "-s", str(lua),
                          f"http://127.0.0.1:{port}/v1/chat/completions"],
                         capture_output=True, text=True, timeout=secs + 30).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = 0
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        errors += int(m.group(1))
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        errors += sum(int(g) for g in m.groups())
    return {"rps": rps, "errors": errors}


def cpu_list(cpus):
    return ",".join(str(c) for c in sorted(cpus))


def process_view(pid):
    """What a started process shows of its placement: the CPUs it may run on, its threads, its children
    (nginx's workers)."""
    status = {}
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            k, _, v = line.partition(":")
            status[k] = v.strip()
        children = Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
    except OSError:
        return {}
    return {"cpus": status.get("Cpus_allowed_list"), "threads": int(status.get("Threads", 0)),
            "children": len(children)}


def process_tree_kib(pid, field):
    """Sum of a /proc status field over a process and its children (nginx's master and workers)."""
    total = 0
    pids = [pid]
    try:
        children = Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
        pids += [int(c) for c in children]
    except OSError:
        pass
    for p in pids:
        try:
            for line in Path(f"/proc/{p}/status").read_text().splitlines():
                if line.startswith(field + ":"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--vestibar", default=str(ROOT / "build-bench" / "vestibar"))
    ap.add_argument("--baseline", help="a second Vestibar binary (a 'before'), measured like --vestibar beside it")
    ap.add_argument("--out", default=str(ROOT / "build-bench" / "bench-report.md"))
    ap.add_argument("--work-dir", default=str(ROOT / "build-bench" / "bench-run"))
    ap.add_argument("--no-vestibar", action="store_true", help="measure the reference set-up only")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--latency-secs", type=float, default=2.0)
    ap.add_argument("--rate-1", type=int, default=100, help="requests per second at 1 in flight")
    ap.add_argument("--rate-10", type=int, default=100, help="bursts of 10 per second at 10 in flight")
    ap.add_argument("--wrk-secs", type=int, default=3)
    ap.add_argument("--events", type=int, default=20)
    ap.add_argument("--pace-ms", type=float, default=10, help="event pace of the 200-stream runs")
    ap.add_argument("--pace-ms-1000", type=float, default=50, help="event pace of the 1,000-stream runs")
    ap.add_argument("--starts", type=int, default=10)
    ap.add_argument("--only", default="latency,throughput,streaming,memory,startup,instructions,allocations,"
                                      "syscalls",
                    help="comma-separated phases to run; the report leaves the others empty")
    args = ap.parse_args()

    for tool in ("nginx", "wrk", "g++"):
        if shutil.which(tool) is None:
            sys.exit(f"bench: {tool} not found (bash scripts/install-deps.sh --bench)")

    bench = Bench(args)
    if not bench.placement.pinned:
        print(f"bench: {bench.placement.describe()}", flush=True)
    bench.placement.enter_load_side()
    began = time.monotonic()
    try:
        bench.setup()
        phases = {"latency": bench.measure_latency, "throughput": bench.measure_throughput,
                  "streaming": bench.measure_streaming, "memory": bench.measure_memory,
                  "startup": bench.measure_startup, "instructions": bench.measure_instructions,
                  "allocations": bench.measure_allocations, "syscalls": bench.measure_syscalls}
        only = [p.strip() for p in args.only.split(",") if p.strip()]
        unknown = [p for p in only if p not in phases]
        if unknown:
            sys.exit(f"bench: unknown phase(s) {', '.join(unknown)}; phases: {', '.join(phases)}")
        for name in phases:
            if name in only:
                phases[name]()
    finally:
        bench.stop_all()
    table = bench.report()
    text = bench.preface() + "\n" + table + "\n"
    Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    Path(args.out).write_text(text)
    raw = {" ".join(map(str, k)): v for k, v in bench.results.items()}
    raw["placement"] = {"pinned": bench.placement.pinned, "proxy_cpus": sorted(bench.placement.proxy_cpus),
                        "load_cpus": sorted(bench.placement.load_cpus), "nginx_workers": bench.nginx_workers,
                        "seen": bench.seen, "binaries": {vb.name: str(vb.exe) for vb in bench.vestibars}}
    Path(args.out).with_suffix(".json").write_text(json.dumps(raw, indent=1))
    print()
    print(table)
    print(f"\nbench: {time.monotonic() - began:.0f} s; report in {args.out}")


if __name__ == "__main__":
    main()
