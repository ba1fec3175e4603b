#!/usr/bin/env bash
# Runs the SDK end-to-end suite with Node's test runner. Exits 77 (CTest's "skipped") when Node.js 18
# or newer, or npm, is missing. Extra arguments go to `node --test` (for example --test-name-pattern).
set -euo pipefail
cd "$(dirname "$0")"

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "sdk end-to-end: SKIPPED: node and npm are not installed (scripts/install-deps.sh installs them)"
  exit 77
fi
if [ "$(node -p 'parseInt(process.versions.node)')" -lt 18 ]; then
  echo "sdk end-to-end: SKIPPED: Node.js $(node --version) is too old; the SDKs need 18 or newer"
  exit 77
fi

bash ../support/npm_ci.sh "sdk end-to-end"

exec node --test --test-reporter=tap "$@" openai.test.mjs ai-sdk.test.mjs agents.test.mjs
