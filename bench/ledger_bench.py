#!/usr/bin/env python3
"""The usage ledger at scale: a ledger of a million rows, its size on disk, GET /usage?by=day,model over the 30
days it spans (in UTC and in a zone half an hour off it), and `vestibar usage` over it.

The schema is the one Vestibar makes: a first start creates the file, then the rows go in through Python's
sqlite3 (one transaction) as Vestibar's writer keeps them, spread evenly over the last --days days (45: the 30-day query then starts inside an
hour that holds rows before it, which it must read row by row) across 6 models, 4 clients and 3 routes, with
token counts of a coding agent's requests. Each timing is the median (and the slowest) of --runs runs after
one to warm the page cache. Writes a markdown table to --out and prints it.
"""
import argparse
import http.client
import json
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


QUARTER_MS = 900_000


def fill(path, rows, days):
    """Rows as Vestibar's writer keeps them: each key's texts once in request_keys, the rows of each second (one
    writer batch) and quarter of an hour as a JSON array in request_batches under their newest time in ns, and the
    sums by hour and by quarter of an hour that the writer adds up beside them."""
    now = int(time.time() * 1000)
    rng = random.Random(25)
    keys, batches, sums = {}, {}, {}
    for i in range(rows):
        route = ROUTES[i % 3]
        inp = rng.randrange(2_000, 60_000)
        cached = inp * rng.randrange(0, 90) // 100
        at = now - (i * days * DAY_MS) // rows - 1
        key = keys.setdefault(("/v1/chat/completions", route, MODELS[i % len(MODELS)], CLIENTS[(i // 7) % len(CLIENTS)]),
                              len(keys) + 1)
        counts = (inp, cached, 0, rng.randrange(50, 3_000), rng.randrange(0, 500))
        own, upstream = rng.randrange(100, 900), rng.randrange(200_000, 9_000_000)
        compressed = rng.randrange(0, 4_000) if route == "remote_only" else 0
        quarter = at // QUARTER_MS
        batches.setdefault((quarter, at // 1000), []).append(
            (at, [at - quarter * QUARTER_MS, key, 200, *counts, own, upstream, 0, compressed]))
        for period in ((0, at // 3_600_000), (1, quarter)):
            s = sums.setdefault((period, key), [0] * 7)
            for n, v in enumerate((1, *counts, compressed)):
                s[n] += v
    db = sqlite3.connect(path)
    db.execute("BEGIN")
    db.executemany("INSERT INTO request_keys (key, endpoint, route, model, client) VALUES (?, ?, ?, ?, ?)",
                   ((n, *texts) for texts, n in keys.items()))
    db.executemany("INSERT INTO request_batches (id, rows) VALUES (?, ?)",
                   ((max(t for t, _ in batch) * 1_000_000, json.dumps([r for _, r in batch], separators=(",", ":")))
                    for batch in batches.values()))
    for n, table in enumerate(("sums_by_hour", "sums_by_quarter")):
        db.executemany(f"INSERT INTO {table} VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       ((period, key, *s) for ((kind, period), key), s in sums.items() if kind == n))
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
