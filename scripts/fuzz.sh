#!/usr/bin/env bash
# Runs every fuzz target of build-fuzz for SECONDS each, on a scratch copy of its seed corpus, and prints
# the executions and coverage reached. Inputs found on the way stay in the scratch folder, out of git;
# a crash, leak or time-out leaves its input there too and makes the script fail.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]   (default: 60 s, every folder of fuzz/corpus)
# FUZZ_JOBS targets run at once (default 1); each takes one core.
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
jobs=${FUZZ_JOBS:-1}
[ "$jobs" -ge 1 ] 2>/dev/null || jobs=1
scratch=build-fuzz/runs
# Leaks of the libraries below our code, known and not ours to mend, are not findings.
export LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan-suppressions.txt${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

# One target: its log, its summary line and its exit status go to its scratch folder.
run_target() {
  local target=$1 work=$scratch/$1 binary=build-fuzz/fuzz/fuzz_$1
  rm -rf "$work" && mkdir -p "$work/corpus" "$work/found"
  if [ ! -x "$binary" ]; then
    echo "fuzz: $binary is not built" >"$work/log"
    echo 1 >"$work/status"
    return
  fi
  cp fuzz/corpus/"$target"/* "$work/corpus/"
  # Five seconds per input is generous for these readers: anything slower is reported as a hang.
  "$binary" "$work/corpus" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/found/" >"$work/log" 2>&1
  echo $? >"$work/status"
}

running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  run_target "$target" &
  running=$((running + 1))
done
wait

failed=()
for target in "${targets[@]}"; do
  work=$scratch/$target
  status=$(cat "$work/status" 2>/dev/null || echo 1)
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/log" | grep -o '[0-9]*$')
  reached=$(sed -n 's/^#[0-9]*.*\(cov: [0-9]* ft: [0-9]*\).*/\1/p' "$work/log" | tail -1)
  printf '%-22s execs %-10s %s\n' "$target" "${execs:-?}" "${reached:-no coverage line}"
  if [ "$status" -ne 0 ]; then
    echo "fuzz: $target failed (exit $status); input and log in $work" >&2
    grep -E '^(==[0-9]+==ERROR|SUMMARY|fuzz property broken|.*runtime error|fuzz: )' "$work/log" | head -5 >&2
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran ${seconds}s each, $jobs at a time, with no finding"
