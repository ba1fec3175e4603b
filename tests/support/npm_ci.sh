#!/usr/bin/env bash
# Installs the pinned packages of the Node test folder it is run in, when its lock file changed since the
# last install. $1 names the suite in the error message. npm rewrites node_modules/.package-lock.json on
# every install, so it is older than the committed lock file exactly when the lock file changed.
set -euo pipefail

installed=node_modules/.package-lock.json
if [ ! -f "$installed" ] || [ package-lock.json -nt "$installed" ] || [ package.json -nt "$installed" ]; then
  npm ci --no-audit --no-fund --loglevel=error || {
    echo "$1: npm ci failed; the first run needs the npm registry" >&2
    exit 1
  }
fi
