#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests, the benchmarks and the fuzzers need, only those missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build make ccache pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev ca-certificates
  libfyaml-dev libcli11-dev libspdlog-dev libfmt-dev libicu-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  prometheus-cpp-dev libjs-chart.js libsqlite3-dev
  # Time zones for /usage?tz= and `vestibar usage`: the system's zoneinfo files.
  tzdata
  # Tests look into the usage ledger with SQLite's own shell.
  sqlite3
  # Tests: a real Prometheus server scrapes /metrics, a real browser loads the dashboard.
  prometheus chromium
  # The Debian package: its manual page, dpkg-shlibdeps (with file, for CPack), and its test, which
  # installs it in a root of its own (debootstrap, ip for a network namespace) and checks it with lintian.
  help2man dpkg-dev file debootstrap iproute2 lintian
)
# Node.js and npm for the SDK end-to-end tests. A node already on the PATH (a NodeSource build, which
# bundles npm, or one from nvm) is kept: Debian's npm would pull Debian's older nodejs in beside it.
if ! command -v node >/dev/null; then
  packages+=(nodejs npm)
elif ! command -v npm >/dev/null && dpkg-query -W -f='${Version}' nodejs 2>/dev/null | grep -qv nodesource; then
  packages+=(npm)
fi
if [ "${1:-}" = "--bench" ]; then
  packages+=(nginx-light wrk python3 valgrind strace)
fi
if [ "${1:-}" = "--fuzz" ]; then
  # clang with its sanitizer and libFuzzer runtimes; llvm for the symbolizer that names frames in reports.
  packages+=(clang-14 clang libclang-rt-14-dev llvm)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo=sudo
fi
echo "install-deps: installing ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
