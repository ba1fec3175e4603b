#!/usr/bin/env python3
"""The usage ledger at scale: a ledger of a million rows, its size on disk, GET /usage?by=day,model over the 30
days it spans (in UTC and in a zone half an hour off it), and `vestibar usage` over it.

The schema is the one Vestibar makes: a first start creates the file, then the rows go in through Python's
sqlite3 (one transaction), spread evenly over the last --days days (45: the 30-day query then starts inside an
hour that holds rows before it, which it must read row by row) across 6 models, 4 clients and 3 routes, with
token counts of a coding agent's requests. Each timing is the median (and the slowest) of --runs runs after
one to warm the page cache. Writes a markdown table to --out and prints it.
"""
import argparse
import http.client
import os
import random
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DAY_MS = 24 * 60 * 60 * 1000
MODELS = ["gpt-4o", "gpt-4o-mini", "gpt-5", "claude-sonnet-4-5", "claude-haiku-4-5", "local-only-model"]
CLIENTS = ["claude-cli", "codex_cli_rs", "opencode", "OpenAI"]
ROUTES = ["remote_only", "bypass", "local_only"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(binary, config, work, port):
    proc = subprocess.Popen([binary, "-c", str(config)], cwd=work, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            c.request("GET", "/health")
            if c.getresponse().status == 200:
                return proc
        except OSError:
            time.sleep(0.05)
    proc.kill()
    sys.exit("ledger bench: vestibar did not start")


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=20)


def fill(path, rows, days):
    now = int(time.time() * 1000)
    rng = random.Random(25)
    db = sqlite3.connect(path)
    def gen():
        for i in range(rows):
            route = ROUTES[i % 3]
            inp = rng.randrange(2_000, 60_000)
            cached = inp * rng.randrange(0, 90) // 100
            yield (now - (i * days * DAY_MS) // rows - 1, "/v1/chat/completions", route, MODELS[i % len(MODELS)],
                   CLIENTS[(i // 7) % len(CLIENTS)], 200, inp, cached, 0, rng.randrange(50, 3_000),
                   rng.randrange(0, 500), rng.randrange(100, 900), rng.randrange(200_000, 9_000_000), 0,
                   rng.randrange(0, 4_000) if route == "remote_only" else 0)
    db.execute("BEGIN")
    db.executemany("INSERT INTO requests (time_ms, endpoint, route, model, client, status, input_tokens,"
                   " cached_input_tokens, cache_write_tokens, output_tokens, reasoning_tokens, own_us, upstream_us,"
                   " local_fallback, compressed_bytes) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", gen())
    # The sums by hour and by quarter of an hour that Vestibar's writer keeps beside the rows, as it would have
    # added them up.
    for table, period_ms in (("usage_by_hour", 3600000), ("usage_by_quarter", 900000)):
        db.execute(f"INSERT INTO {table} SELECT time_ms / {period_ms}, endpoint, route, model, client, count(*),"
                   " sum(input_tokens), sum(cached_input_tokens), sum(cache_write_tokens), sum(output_tokens),"
                   " sum(reasoning_tokens), sum(compressed_bytes) FROM requests GROUP BY 1, 2, 3, 4, 5")
    db.commit()
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


def timed(fn, runs):
    fn()
    times = []
    for _ in range(runs):
        began = time.perf_counter()
        fn()
        times.append((time.perf_counter() - began) * 1000)
    return statistics.median(times), max(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--vestibar", default=str(ROOT / "build-bench" / "vestibar"))
    ap.add_argument("--work-dir", default=str(ROOT / "build-bench" / "ledger-run"))
    ap.add_argument("--out", default=str(ROOT / "build-bench" / "ledger-report.md"))
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--days", type=int, default=45)
    args = ap.parse_args()
    args.vestibar = str(Path(args.vestibar).resolve())

    work = Path(args.work_dir)
    work.mkdir(parents=True, exist_ok=True)
    ledger = work / "ledger.sqlite3"
    for suffix in ("", "-wal", "-shm"):
        Path(str(ledger) + suffix).unlink(missing_ok=True)
    port = free_port()
    config = work / "config.yaml"
    config.write_text(f'server:\n  bind: "127.0.0.1:{port}"\nlogging:\n  level: "error"\n'
                      f'ledger:\n  path: "{ledger}"\n  prices-file: "{ROOT / "config" / "prices.yaml"}"\n')

    stop(start(args.vestibar, config, work, port))  # makes the file and its schema
    began = time.monotonic()
    fill(ledger, args.rows, args.days)
    fill_secs = time.monotonic() - began
    size = sum(os.path.getsize(str(ledger) + s) for s in ("", "-wal") if os.path.exists(str(ledger) + s))

    proc = start(args.vestibar, config, work, port)
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        def usage():
            conn.request("GET", "/usage?since=30d&by=day,model")
            reply = conn.getresponse()
            body = reply.read()
            if reply.status != 200:
                sys.exit(f"ledger bench: /usage answered {reply.status}: {body[:200]!r}")
        served = timed(usage, args.runs)
        # Days half an hour off the hours: the hour that holds each midnight is read by quarters.
        def usage_zone():
            conn.request("GET", "/usage?since=30d&by=day,model&tz=Asia/Kolkata")
            reply = conn.getresponse()
            body = reply.read()
            if reply.status != 200:
                sys.exit(f"ledger bench: /usage answered {reply.status}: {body[:200]!r}")
        zoned = timed(usage_zone, args.runs)
        # The worst start: one second into an hour, whose rows are then read one by one.
        start_day = time.strftime("%Y-%m-%dT00:00:01Z", time.gmtime(time.time() - 30 * 86400))
        def usage_worst():
            conn.request("GET", f"/usage?since={start_day}&by=day,model")
            reply = conn.getresponse()
            reply.read()
        worst = timed(usage_worst, args.runs)
    finally:
        stop(proc)
    cli = timed(lambda: subprocess.run([args.vestibar, "-c", str(config), "usage", "--since", "30d", "--by",
                                        "day,model", "--format", "json", "--timezone", "UTC"], cwd=work, check=True,
                                       stdout=subprocess.DEVNULL), args.runs)

    rows = [
        "| Figure | Value | Target |",
        "|---|---|---|",
        f"| Ledger of {args.rows:,} rows over {args.days} days, on disk (MB) | {size / 1e6:.1f} | < 250 |",
        f"| GET /usage?since=30d&by=day,model, median / slowest (ms) | {served[0]:.1f} / {served[1]:.1f} | < 100 |",
        f"| GET /usage?since=30d&by=day,model&tz=Asia/Kolkata, median / slowest (ms) | "
        f"{zoned[0]:.1f} / {zoned[1]:.1f} | < 100 |",
        f"| GET /usage?since=<30 days ago, 00:00:01>&by=day,model, median / slowest (ms) | "
        f"{worst[0]:.1f} / {worst[1]:.1f} | < 100 |",
        f"| vestibar usage --since 30d --by day,model --format json, whole process, median / slowest (ms) | "
        f"{cli[0]:.1f} / {cli[1]:.1f} | < 100 |",
    ]
    table = "\n".join(rows)
    Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    Path(args.out).write_text(table + "\n")
    print(table)
    print(f"\nledger bench: filled in {fill_secs:.0f} s; report in {args.out}")


if __name__ == "__main__":
    main()
