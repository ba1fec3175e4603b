#!/usr/bin/env python3
"""What the ledger's writer thread spends per row, counted by callgrind: bench/ledger_rows writes B rows per
batch, once for BATCHES batches and once for 3 × BATCHES, and the writer thread's difference over the rows between
leaves the opening of the file, the first deletion of old rows and the shutdown out. Counted, not timed: it holds
on a busy machine. Needs a build with -DVESTIBAR_BENCH=ON (target ledger_rows)."""
import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# Rows per batch: a quiet proxy (one request a second), then busier ones.
SIZES = ((1, 10), (16, 5), (100, 3), (1000, 2))


def writer_instructions(binary, work, batches, per_batch):
    """The total of the thread that ran the writer's loop."""
    out = work / f"callgrind.{batches}.{per_batch}"
    subprocess.run(["valgrind", "--tool=callgrind", "--separate-threads=yes", f"--callgrind-out-file={out}",
                    binary, str(work / "ledger.sqlite3"), str(batches), str(per_batch)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for part in work.glob(f"{out.name}-*"):
        text = part.read_text()
        if "write_until_drained" in text:
            return next(int(line.split()[1]) for line in text.splitlines() if line.startswith(("summary:", "totals:")))
    sys.exit("ledger instructions: no writer thread in the callgrind output")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--ledger-rows", default=str(ROOT / "build-bench" / "bench" / "ledger_rows"))
    args = ap.parse_args()
    print("| Rows per batch | Writer instructions per row |\n|---|---|")
    with tempfile.TemporaryDirectory() as tmp:
        for per_batch, batches in SIZES:
            low = writer_instructions(args.ledger_rows, Path(tmp), batches, per_batch)
            high = writer_instructions(args.ledger_rows, Path(tmp), 3 * batches, per_batch)
            print(f"| {per_batch} | {(high - low) / (2 * batches * per_batch):,.0f} |", flush=True)


if __name__ == "__main__":
    main()
