#!/usr/bin/env bash
# Runs the dashboard test in headless Chromium with Node's test runner. Exits 77 (CTest's "skipped")
# when Node.js, npm or Debian's chromium is missing. The pinned Playwright runs on Debian 12's Node.js 18.
# Extra arguments go to `node --test`.
set -euo pipefail
cd "$(dirname "$0")"

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "dashboard browser test: SKIPPED: node and npm are not installed (scripts/install-deps.sh installs them)"
  exit 77
fi
export CHROMIUM_BIN="${CHROMIUM_BIN:-/usr/bin/chromium}"
if [ ! -x "$CHROMIUM_BIN" ]; then
  echo "dashboard browser test: SKIPPED: no Chromium at $CHROMIUM_BIN (scripts/install-deps.sh installs Debian's chromium)"
  exit 77
fi

bash ../support/npm_ci.sh "dashboard browser test"

exec node --test --test-reporter=tap "$@" dashboard.test.mjs
