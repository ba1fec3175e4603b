#!/usr/bin/env python3
"""End-to-end benchmark of Vestibar against nginx as a reference proxy, on loopback only.

Starts the fakes (nginx answering a fixed chat completion and a fixed classification, and the streaming
fake of bench/loadgen.cpp), nginx as a reverse proxy in front of them and two Vestibar processes, then
measures latency, throughput, streaming, memory and start-up time with the targets interleaved round by
round, and prints one markdown table (also written to --out). Needs nginx, wrk and g++; Python's standard
library only.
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
# Keep-alive requests of the two callgrind runs whose difference is counted.
INSTRUCTION_RUNS = (100, 300)
NGINX_SHARE = 0.8
THROUGHPUT_OVER_NGINX = 1.2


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


class Bench:
    def __init__(self, args):
        self.args = args
        self.run_dir = Path(args.work_dir).resolve()
        self.loadgen = self.run_dir.parent / "loadgen"
        self.procs = []
        self.cores = os.cpu_count() or 1
        self.vestibar_ok = False
        self.results = {}
        self.errors = {"Vestibar": 0, "nginx": 0, "direct": 0}
        self.load_at_start = Path("/proc/loadavg").read_text().split()[0]

    # ---- processes ------------------------------------------------------------------------------

    def start(self, name, argv):
        log = open(self.run_dir / f"{name}.log", "wb")
        proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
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

    def nginx_conf(self, name, servers, upstreams=""):
        d = self.run_dir / name
        (d / "tmp").mkdir(parents=True, exist_ok=True)
        temp_paths = "".join(f"    {k}_temp_path {d}/tmp/{k};\n"
                             for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        conf = f"""daemon off;
master_process on;
worker_processes {self.cores};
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
        return self.nginx_conf(name, servers, upstreams)

    def vestibar_conf(self, name, port, upstream_port, model_path, extra=""):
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
{extra}""")
        return [str(Path(self.args.vestibar).resolve()), "-c", str(path)]

    def setup(self):
        if self.run_dir.exists():
            shutil.rmtree(self.run_dir)
        self.run_dir.mkdir(parents=True)
        self.build_loadgen()
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = 65536 if hard == resource.RLIM_INFINITY else min(65536, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))

        (self.p_upstream, self.p_model, self.p_nginx, self.p_nginx_stream,
         self.p_v1, self.p_v2, self.p_v3) = self.ports(7)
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
        fakes = self.start("fakes", self.nginx_conf("nginx-fakes", fake_servers))
        if not self.wait_ready(self.p_upstream, "/health", fakes):
            sys.exit(f"bench: the fake upstream (nginx) did not start; see {self.run_dir}/fakes.log")

        stream = self.start("stream-fake", [str(self.loadgen), "serve-stream", "--events", str(self.args.events),
                                            "--pace-ms", str(self.args.pace_ms), "--lifetime", "1200"])
        self.p_stream = self.wait_port_line(stream)

        proxy = self.start("nginx-proxy", self.proxy_conf("nginx-proxy", self.p_nginx, self.p_nginx_stream))
        if not self.wait_ready(self.p_nginx, "/health", proxy):
            sys.exit(f"bench: nginx as proxy did not start; see {self.run_dir}/nginx-proxy.log")

        self.vestibar_ok = self.start_vestibars()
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

    def start_vestibars(self):
        exe = Path(self.args.vestibar)
        if self.args.no_vestibar or not exe.exists():
            print(f"bench: WARNING: no Vestibar measured ({exe} missing or --no-vestibar)", flush=True)
            return False
        # One instance for bypass and the pipeline's remote route, one whose model says SHELL (local route)
        # and whose upstream is the streaming fake, since both kinds of request share one upstream URL.
        self.v1 = self.start("vestibar-remote",
                             self.vestibar_conf("vestibar-remote", self.p_v1, self.p_upstream, "/remote/chat/completions"))
        self.v2 = self.start("vestibar-local",
                             self.vestibar_conf("vestibar-local", self.p_v2, self.p_stream, "/local/chat/completions"))
        # The local route answered by the local model: the fake's SHELL classification is a chat completion
        # too, and serves as the answer.
        self.v3 = self.start("vestibar-answer",
                             self.vestibar_conf("vestibar-answer", self.p_v3, self.p_upstream, "/local/chat/completions",
                                                LOCAL_ANSWER_ROUTING))
        for proc, port in ((self.v1, self.p_v1), (self.v2, self.p_v2), (self.v3, self.p_v3)):
            if not self.wait_ready(port, "/health", proc):
                print(f"bench: WARNING: Vestibar did not answer /health; see {self.run_dir}/{proc.bench_name}.log",
                      flush=True)
                return False
        return True

    def check_replies(self):
        body = CHAT_REQUEST.encode()
        checks = [("direct", self.p_upstream, {}), ("nginx", self.p_nginx, {})]
        if self.vestibar_ok:
            checks += [("Vestibar bypass", self.p_v1, {"x-vestibar-bypass": "true"}),
                       ("Vestibar pipeline", self.p_v1, {}), ("Vestibar local route", self.p_v2, {}),
                       ("Vestibar local answer", self.p_v3, {})]
        for name, port, headers in checks:
            status, reply = self.request(port, "POST", "/v1/chat/completions", body, headers)
            ok = status == 200
            if name == "Vestibar local route":
                ok = ok and b"vestibar-local" in reply
            elif name == "Vestibar local answer":
                ok = ok and b"chatcmpl-classify" in reply
            elif name != "direct":
                ok = ok and b"chatcmpl-bench0000" in reply
            if not ok:
                print(f"bench: WARNING: {name} answered {status}: {reply[:200]!r}", flush=True)
                if name.startswith("Vestibar"):
                    self.vestibar_ok = False
                else:
                    sys.exit("bench: the reference set-up does not answer as expected")

    # ---- measures -------------------------------------------------------------------------------

    def latency_targets(self):
        body = str(self.run_dir / "request.json")
        t = [("direct", self.p_upstream, "/v1/chat/completions", []),
             ("nginx", self.p_nginx, "/v1/chat/completions", []),
             ("model", self.p_model, "/remote/chat/completions", [])]
        if self.vestibar_ok:
            t += [("bypass", self.p_v1, "/v1/chat/completions", ["--header", "x-vestibar-bypass: true"]),
                  ("pipeline", self.p_v1, "/v1/chat/completions", []),
                  ("local", self.p_v2, "/v1/chat/completions", []),
                  ("answer", self.p_v3, "/v1/chat/completions", [])]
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
        if self.vestibar_ok:
            targets.append(("bypass", self.p_v1))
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
        if self.vestibar_ok:
            targets.append(("vestibar", self.p_v2))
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
        """Fresh processes, so the peak belongs to the 1,000 streams alone."""
        body = str(self.run_dir / "stream-1000.json")
        p_v, p_n, p_ns = self.ports(3)
        runs = [("nginx", self.proxy_conf("nginx-memory", p_n, p_ns), p_n, p_ns)]
        if self.vestibar_ok:
            runs.append(("vestibar", self.vestibar_conf("vestibar-memory", p_v, self.p_stream,
                                                        "/local/chat/completions"), p_v, p_v))
        for name, argv, health_port, stream_port in runs:
            proc = self.start(f"{name}-memory", argv)
            if not self.wait_ready(health_port, "/health", proc):
                print(f"bench: WARNING: {name} for the memory run did not start", flush=True)
                self.stop(proc)
                continue
            time.sleep(0.5)
            idle = process_tree_kib(proc.pid, "VmRSS")
            self.attempt(("memory-streams", name), 0, lambda: self.loadgen_json(
                ["stream", "--port", str(stream_port), "--path", "/v1/chat/completions", "--body-file", body,
                 "--streams", "1000", "--ramp-ms", str(self.pace(1000)), "--timeout", "60"]))
            peak = process_tree_kib(proc.pid, "VmHWM")
            self.results[("memory", name)] = {"idle_kib": idle, "peak_kib": peak}
            self.stop(proc)
        print("bench: memory done", flush=True)

    def measure_startup(self):
        p_v, p_n, p_ns = self.ports(3)
        cmds = [("nginx", self.proxy_conf("nginx-startup", p_n, p_ns), p_n)]
        if self.vestibar_ok:
            cmds.append(("vestibar", self.vestibar_conf("vestibar-startup", p_v, self.p_upstream,
                                                        "/remote/chat/completions"), p_v))
        for rnd in range(self.args.starts):
            for name, argv, port in rotate(cmds, rnd):
                res = self.attempt(("startup-run", name), rnd, lambda: self.loadgen_json(
                    ["startup", "--port", str(port), "--path", "/health", "--runs", "1", "--"] + argv, timeout=30))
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

    def measure_syscalls(self):
        """System calls per bypassed request, counted by strace over every thread, as the instructions are:
        the difference of a 100- and a 300-request run over 200."""
        if shutil.which("strace") is None:
            print("bench: WARNING: strace not found; system calls skipped", flush=True)
            return
        self.count_per_request("syscalls", "strace", self.strace_total)
        print("bench: system calls done", flush=True)

    def count_per_request(self, key, tag, total):
        for name in (["vestibar"] if self.vestibar_ok else []) + ["nginx"]:
            totals = []
            for n in INSTRUCTION_RUNS:
                totals.append(self.counted_run(name, n, tag, total))
                if totals[-1] is None:
                    break
            else:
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

    def counted_run(self, name, requests, tool, make):
        port, spare = self.ports(2)
        tag = f"{name}-{tool}-{requests}"
        if name == "vestibar":
            argv = self.vestibar_conf(tag, port, self.p_upstream, "/remote/chat/completions")
        else:
            argv = self.proxy_conf(tag, port, spare)
            conf = self.run_dir / tag / "nginx.conf"
            conf.write_text(conf.read_text().replace("master_process on;", "master_process off;"))
        out = self.run_dir / f"{tag}.out"
        wrap, read_total = make(out)
        proc = self.start(tag, wrap(argv))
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
        os.kill(target, signal.SIGINT if name == "vestibar" else signal.SIGQUIT)
        try:
            proc.wait(60)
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
        who = "direct" if name in ("direct", "model") else "nginx" if name == "nginx" else "Vestibar"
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
        rows = []
        ves = self.vestibar_ok

        for conc in (1, 10):
            rate = self.args.rate_1 if conc == 1 else self.args.rate_10 * 10
            flight = f"{rate:,} req/s"
            for q in ("p50", "p99"):
                f = f"lat_{q}_us"
                lat = lambda n: self.med(("latency", conc, n), lambda r: r[f])
                direct, nginx = lat("direct"), lat("nginx")
                add_n = self.med_diff(("latency", conc, "nginx"), ("latency", conc, "direct"), f)
                rows.append(row(f"Latency, bypass, {flight}, {q} (µs)", lat("bypass"), nginx, direct))
                add_b = self.med_diff(("latency", conc, "bypass"), ("latency", conc, "direct"), f)
                goal = None if add_n is None else add_n * NGINX_SHARE
                rows.append(row(f"Added over direct, bypass, {flight}, {q} (µs)", add_b, add_n, None,
                                target=at_most(add_b, goal, f"{NGINX_SHARE}× nginx")))
                rows.append(row(f"Latency, full pipeline, {flight}, {q} (µs)", lat("pipeline"), nginx, direct))
                over = self.med_diff(("latency", conc, "pipeline"), ("latency", conc, "bypass"), f)
                model = lat("model")
                budget = None if model is None else model + 50
                add_p = self.med_diff(("latency", conc, "pipeline"), ("latency", conc, "direct"), f)
                own = None if add_p is None or model is None else add_p - model
                rows.append(row(f"Added over direct, full pipeline less the model round trip, {flight}, {q} (µs)",
                                own, add_n, None, target=at_most(own, goal, f"{NGINX_SHARE}× nginx")))
                rows.append(row(f"Pipeline over bypass, {flight}, {q} (µs)", over, None, None,
                                target=at_most(over, budget, f"model round trip {fmt(model)} + 50 µs")))
                rows.append(row(f"Latency, local route, {flight}, {q} (µs)", lat("local"), nginx, direct))
                rows.append(row(f"Latency, local answer by the model, {flight}, {q} (µs)", lat("answer"), nginx,
                                direct))
                answer_over = self.med_diff(("latency", conc, "answer"), ("latency", conc, "bypass"), f)
                rows.append(row(f"Local answer over bypass, {flight}, {q} (µs)", answer_over, None, None,
                                target=at_most(answer_over, budget, f"model round trip {fmt(model)} + 50 µs")))

        for conns in (32, 256):
            rps = lambda n: self.med(("throughput", conns, n), lambda r: r["rps"])
            v, n = rps("bypass"), rps("nginx")
            rows.append(row(f"Throughput, bypass, {conns} connections (req/s)", v, n, rps("direct"),
                            target=at_least(v, None if n is None else n * THROUGHPUT_OVER_NGINX,
                                            f"{THROUGHPUT_OVER_NGINX}× nginx")))

        ins = lambda n: self.results.get(("instructions", n))
        rows.append(row("User-space instructions per bypassed request (callgrind)", ins("vestibar"), ins("nginx"),
                        None, target=at_most(ins("vestibar"), ins("nginx"), "nginx")))
        calls = lambda n: self.results.get(("syscalls", n))
        rows.append(row("System calls per bypassed request (strace)", calls("vestibar"), calls("nginx"), None))

        for kind, path, _ in STREAM_KINDS:
            # Chat streams keep their labels; relayed ones say so.
            pre = "" if kind == "stream" else f"Relayed {path}: "
            for streams in STREAM_COUNTS:
                s = lambda n, f: self.med((kind, streams, n), lambda r: r[f])
                for label, field in (("Time to first byte", "ttfb"), ("Per-event delay", "delay")):
                    for q in ("p50", "p99"):
                        f = f"{field}_{q}_us"
                        rows.append(row(f"{pre}{label}, {streams} streams, {q} (µs)", s("vestibar", f),
                                        s("nginx", f), s("direct", f)))
                        add_v = self.med_diff((kind, streams, "vestibar"), (kind, streams, "direct"), f)
                        add_n = self.med_diff((kind, streams, "nginx"), (kind, streams, "direct"), f)
                        share = NGINX_SHARE if q == "p50" else 1.0
                        goal = None if add_n is None else add_n * share
                        rows.append(row(f"{pre}{label} added over direct, {streams} streams, {q} (µs)", add_v, add_n,
                                        None, target=at_most(add_v, goal, "nginx" if share == 1.0 else
                                                             f"{share}× nginx")))
                flags = {n: self.unbuffered((kind, streams, n), (kind, streams, "direct"))
                         for n in ("vestibar", "nginx", "direct")}
                ok = flags["vestibar"][0]
                rows.append([f"{pre}Every event unbuffered, {streams} streams", flags["vestibar"][1],
                             flags["nginx"][1], flags["direct"][1], "", "",
                             "every event as sent" + ("" if ok is None else f": {yes_no(ok)}")])

        mem_v, mem_n = self.results.get(("memory", "vestibar")), self.results.get(("memory", "nginx"))
        for label, field, limit in (("Idle RSS after start (MiB)", "idle_kib", 8),
                                    ("Peak RSS, 1,000 streams (MiB)", "peak_kib", 64)):
            v = mem_v[field] / 1024 if mem_v else None
            n = mem_n[field] / 1024 if mem_n else None
            rows.append(row(label, v, n, None, target=at_most(v, limit, f"{limit} MiB")))

        start = lambda n: (statistics.median(self.results[("startup", n)]) / 1000
                           if self.results.get(("startup", n)) else None)
        v = start("vestibar")
        rows.append(row(f"Start to first /health, median of {self.args.starts} (ms)", v, start("nginx"), None,
                        target=at_most(v, 20, "20 ms")))
        rows.append(["Errors (all phases)", str(self.errors["Vestibar"]) if ves else "—", str(self.errors["nginx"]),
                     str(self.errors["direct"]), "", "", ""])

        header = ["Figure", "Vestibar", "nginx", "direct", "Vestibar ÷ nginx", "Vestibar ÷ direct", "Target"]
        lines = ["| " + " | ".join(header) + " |", "|" + "|".join(["---"] + ["---:"] * 5 + ["---"]) + "|"]
        lines += ["| " + " | ".join(r) + " |" for r in rows]
        return "\n".join(lines)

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
                f"Loopback only; each figure is the median of {a.rounds} interleaved rounds. "
                f"Latency: open-loop, {a.rate_1} req/s at 1 in flight and {a.rate_10} bursts/s of 10 at 10 in flight, "
                f"{a.latency_secs} s per round, timed from the scheduled send. Throughput: wrk, {a.wrk_secs} s, "
                f"2 threads. Streams: {a.events} events {a.pace_ms:g} ms apart ({a.pace_ms_1000:g} ms with 1,000 streams), "
                f"then usage and [DONE] (relayed /v1/responses streams: the Responses API's delta events, then "
                f"response.completed with the usage); the streams start evenly over one pace interval; "
                f"an event is late when it "
                f"arrived after the next one was sent. "
                f"Added figures are target minus direct in the same round. "
                f"nginx: {self.cores} workers, keepalive 64 upstream pool, proxy_buffering off. In the pipeline, "
                f"local-route and local-answer rows the nginx and direct columns repeat the plain proxy and direct "
                f"figures. "
                f"RSS of nginx is the sum over master and workers.\n")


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


def row(label, v, n, d, target=""):
    return [label, fmt(v), fmt(n), fmt(d), ratio(v, n), ratio(v, d), target]


def yes_no(ok):
    return "met" if ok else "missed"


def at_most(v, limit, what):
    if v is None or limit is None:
        return f"≤ {what}"
    return f"≤ {what}: {yes_no(v <= limit)}"


def at_least(v, limit, what):
    if v is None or limit is None:
        return f"≥ {what}"
    return f"≥ {what}: {yes_no(v >= limit)}"


def run_wrk(port, conns, secs, lua):
    threads = min(conns, os.cpu_count() or 1)
    out = subprocess.run(["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{secs}s", "-s", str(lua),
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
    ap.add_argument("--only", default="latency,throughput,streaming,memory,startup,instructions,syscalls",
                    help="comma-separated phases to run; the report leaves the others empty")
    args = ap.parse_args()

    for tool in ("nginx", "wrk", "g++"):
        if shutil.which(tool) is None:
            sys.exit(f"bench: {tool} not found (bash scripts/install-deps.sh --bench)")

    bench = Bench(args)
    began = time.monotonic()
    try:
        bench.setup()
        phases = {"latency": bench.measure_latency, "throughput": bench.measure_throughput,
                  "streaming": bench.measure_streaming, "memory": bench.measure_memory,
                  "startup": bench.measure_startup, "instructions": bench.measure_instructions,
                  "syscalls": bench.measure_syscalls}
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
    Path(args.out).with_suffix(".json").write_text(json.dumps(raw, indent=1))
    print()
    print(table)
    print(f"\nbench: {time.monotonic() - began:.0f} s; report in {args.out}")


if __name__ == "__main__":
    main()
