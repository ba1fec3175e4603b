#!/usr/bin/env bash
# Runs every fuzz target of build-fuzz for SECONDS each, on a scratch copy of its seed corpus, and prints
# the executions and coverage reached. Inputs found on the way stay in the scratch folder, out of git;
# a crash, leak or time-out leaves its input there too and makes the script fail.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]   (default: 60 s, every folder of fuzz/corpus)
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

scratch=build-fuzz/runs
failed=()
for target in "${targets[@]}"; do
  binary=build-fuzz/fuzz/fuzz_$target
  [ -x "$binary" ] || { echo "fuzz: $binary is not built" >&2; failed+=("$target"); continue; }
  work=$scratch/$target
  rm -rf "$work" && mkdir -p "$work/corpus" "$work/found"
  cp fuzz/corpus/"$target"/* "$work/corpus/"
  # Five seconds per input is generous for these readers: anything slower is reported as a hang.
  "$binary" "$work/corpus" -max_total_time="$seconds" -timeout=5 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/found/" >"$work/log" 2>&1
  status=$?
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/log" | grep -o '[0-9]*$')
  reached=$(sed -n 's/^#[0-9]*.*\(cov: [0-9]* ft: [0-9]*\).*/\1/p' "$work/log" | tail -1)
  printf '%-22s execs %-10s %s\n' "$target" "${execs:-?}" "${reached:-no coverage line}"
  if [ $status -ne 0 ]; then
    echo "fuzz: $target failed (exit $status); input and log in $work" >&2
    grep -E '^(==[0-9]+==ERROR|SUMMARY|fuzz property broken|.*runtime error)' "$work/log" | head -5 >&2
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran ${seconds}s each with no finding"
