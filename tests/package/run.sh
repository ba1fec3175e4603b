#!/usr/bin/env bash
# run.sh BUILD_DIR
# The Debian package as an administrator meets it: CPack builds it from BUILD_DIR; dpkg installs it in a clean
# Debian 12 root, after apt has brought in only what the package declares; the installed program runs there with
# the installed configuration and answers /health; systemd-analyze verifies both units where they were installed;
# lintian finds no error; the system service's state directory (the ledger) outlives an upgrade and a removal,
# and a purge deletes it. Exits 77 (skipped) when it cannot run here. The clean root is made once with debootstrap
# (two to three minutes) and kept under BUILD_DIR/package-test with the downloaded packages; later runs copy it.
# shellcheck disable=SC2016  # the single-quoted scripts and formats expand where they run
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$build/package-test
mirror=http://deb.debian.org/debian
base=$work/base
run=$work/root.$$

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "needs root to make a root of its own with debootstrap and install into it with dpkg"
for tool in cpack debootstrap lintian unshare ip chroot; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh installs it)"
done
archive_reachable() { timeout 10 bash -c 'exec 3<>/dev/tcp/deb.debian.org/80' 2>/dev/null; }
mkdir -p "$work/debs"

# Nothing is mounted in the root (apt, dpkg, systemd-analyze and the program do without /proc): a mount could
# outlive a killed test, and inside a chroot, as in CI, a mount namespace of its own cannot be made private.
cleanup() { rm -rf --one-file-system "$run"; }
trap cleanup EXIT

SECONDS=0
rm -rf "$work/cpack"
cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(echo "$work"/cpack/vestibar_*.deb)
[ -f "$deb" ] || fail "cpack made no .deb: $(ls "$work/cpack")"
depends=$(dpkg-deb -f "$deb" Depends)
echo "package: $(basename "$deb"), Depends: $depends"

# A Debian machine has systemd, whose systemd-analyze judges the units, and man, which it asks for their
# Documentation=.
include=systemd,man-db
if [ "$(cat "$base/.complete" 2>/dev/null)" != "$include" ]; then
  archive_reachable || skip "no clean root cached yet and no network to the Debian archive ($mirror)"
  echo "making the clean Debian 12 root (once)"
  rm -rf --one-file-system "$base"
  debootstrap --variant=minbase --include="$include" bookworm "$base" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 20 "$work/debootstrap.log"; fail "debootstrap (log: $work/debootstrap.log)"; }
  chroot "$base" apt-get clean
  echo "$include" >"$base/.complete"
fi
cp -a "$base" "$run"
cp /etc/resolv.conf "$run/etc/resolv.conf"
cp "$deb" "$run/tmp/vestibar.deb"
find "$work/debs" -name '*.deb' -exec cp -t "$run/var/cache/apt/archives" {} +

# What the package declares, from the archive (or the cache of earlier runs), then the package itself.
install='export DEBIAN_FRONTEND=noninteractive
  apt-get satisfy -y -qq --no-install-recommends "$1" >/dev/null 2>&1 ||
    { apt-get update -qq && apt-get satisfy -y -qq --no-install-recommends "$1" >/dev/null; }'
if ! chroot "$run" bash -c "$install" - "$depends"; then
  archive_reachable || skip "the package's dependencies are not cached and the Debian archive is out of reach"
  fail "apt could not install the package's dependencies: $depends"
fi
find "$run/var/cache/apt/archives" -name '*.deb' -exec cp -nt "$work/debs" {} +
chroot "$run" dpkg -i /tmp/vestibar.deb || fail "dpkg -i"
[ "$(chroot "$run" dpkg-query -W -f='${Status}' vestibar)" = "install ok installed" ] || fail "not installed"
echo "installed after ${SECONDS}s"

version=$(chroot "$run" vestibar --version)
[ "$version" = "vestibar 0.1.0" ] || fail "vestibar --version printed '$version'"
cmp "$run/etc/vestibar/config.yaml" "$source_dir/config/default.yaml" || fail "the installed configuration differs"
# (grep -q reads a here-string: in a pipe its early exit would fail the pipe under pipefail.)
grep -q '^ /etc/vestibar/config.yaml ' <<<"$(chroot "$run" dpkg-query -W -f='${Conffiles}' vestibar)" ||
  fail "/etc/vestibar/config.yaml is not a conffile"
# ICU is opened by name at run time, so no tool saw that the program needs it: the library it names must be there.
icu=$(grep -aom1 'libicuuc\.so\.[0-9]*' "$run/usr/bin/vestibar" | head -n 1 || true)
[ -n "$icu" ] || fail "the program names no ICU library"
grep -q "^\s*$icu " <<<"$(chroot "$run" ldconfig -p)" || fail "$icu, which the program opens, is not installed"

[ -s "$run/etc/ssl/certs/ca-certificates.crt" ] || fail "no certificate store for https upstreams"
cmp "$run/usr/share/vestibar/prices.yaml" "$source_dir/config/prices.yaml" || fail "the installed price file differs"

# The system unit's state directory as the service sees it under a dynamic user (no systemd runs in this root):
# the directory under /var/lib/private, owned by the service's user, and /var/lib/vestibar a link to it. Only the
# service's own namespace lets it pass /var/lib/private (0700): here that directory is opened instead.
unit_file=$run/lib/systemd/system/vestibar.service
grep -qx 'StateDirectory=vestibar' "$unit_file" || fail "the system unit has no StateDirectory=vestibar"
state=/var/lib/vestibar
ledger=$state/ledger.sqlite3
mkdir -p "$run/var/lib/private"
chmod 0755 "$run/var/lib/private"
mkdir -m 0700 "$run/var/lib/private/vestibar"
chroot "$run" chown nobody:nogroup /var/lib/private/vestibar
ln -s private/vestibar "$run$state"

# Serving: the system unit's own command line, then the search order alone (no --config, no home, no file in the
# working directory), each as an unprivileged user in a network namespace of its own, where the configured
# 127.0.0.1:8080 is free.
serve='ip link set lo up && cd "$1" || exit
  HOME=/nonexistent chroot --userspec=nobody:nogroup "$@" >"$1/tmp/vestibar.out" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    if exec 3<>/dev/tcp/127.0.0.1/8080; then
      printf "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" >&3
      reply=$(timeout 10 cat <&3); break
    fi 2>/dev/null
    sleep 0.1
  done
  kill -TERM $pid 2>/dev/null
  (sleep 20; kill -KILL $pid) >/dev/null 2>&1 &
  wait $pid
  kill $! 2>/dev/null
  printf "%s\n" "${reply:-}"'
# The system unit's command runs with the unit's environment (XDG_STATE_HOME puts the ledger in its state directory).
exec_start="env $(sed -n 's/^Environment=//p' "$unit_file" | tr '\n' ' ')$(sed -n 's/^ExecStart=//p' "$unit_file")"
# The unit's command last: its output is what the ledger check below shows.
for command in "/usr/bin/vestibar" "$exec_start"; do
  # shellcheck disable=SC2086  # the unit's command line splits on blanks as systemd splits it
  reply=$(unshare --net -- bash -c "$serve" - "$run" $command || true)
  case "$reply" in
    "HTTP/1.1 200 OK"*'"status":"healthy"'*) echo "served /health: $command" ;;
    *) cat "$run/tmp/vestibar.out"; fail "no healthy reply from '$command': $reply" ;;
  esac
done

# systemd-analyze reads the units where they were installed and checks the program they start; a user unit
# needs the user's directories.
for mode in --system --user; do
  unit=/lib/systemd/system/vestibar.service
  [ "$mode" = --user ] && unit=/usr/lib/systemd/user/vestibar.service
  if ! out=$(chroot "$run" env HOME=/root XDG_RUNTIME_DIR=/run systemd-analyze "$mode" verify "$unit" 2>&1) ||
     [ -n "$out" ]; then
    fail "systemd-analyze $mode verify $unit: $out"
  fi
done
echo "systemd-analyze verify: both units accepted"

# The ledger the system unit's run left in the state directory. A program without a ledger (it names no ledger
# file) writes none: a file stands in for it then, so that what the package does with the directory is still tried.
if grep -aq 'ledger\.sqlite3' "$run/usr/bin/vestibar"; then
  [ -s "$run$ledger" ] || fail "the system unit's run wrote no ledger at $ledger: $(cat "$run/tmp/vestibar.out")"
  echo "the system unit's run wrote $ledger"
else
  printf 'SQLite format 3\0stand-in ledger\n' >"$run$ledger"
  echo "this build keeps no ledger: a stand-in file at $ledger"
fi
cp "$run$ledger" "$work/ledger.before"

# An upgrade to a newer version of the same package, a removal, then a purge.
rm -rf "$work/next"
dpkg-deb -R "$deb" "$work/next"
sed -i 's/^Version: .*/&+upgrade/' "$work/next/DEBIAN/control"
dpkg-deb -b "$work/next" "$run/tmp/vestibar-next.deb" >/dev/null
chroot "$run" dpkg -i /tmp/vestibar-next.deb >/dev/null || fail "dpkg -i of the upgrade"
[[ "$(chroot "$run" dpkg-query -W -f='${Version}' vestibar)" == *+upgrade ]] || fail "the upgrade was not installed"
cmp "$work/ledger.before" "$run$ledger" || fail "the upgrade did not keep $ledger"
chroot "$run" dpkg --remove vestibar >/dev/null || fail "dpkg --remove"
cmp "$work/ledger.before" "$run$ledger" || fail "removing the package did not keep $ledger"
chroot "$run" dpkg --purge vestibar >/dev/null || fail "dpkg --purge"
for gone in "$state" /var/lib/private/vestibar /etc/vestibar; do
  [ ! -e "$run$gone" ] && [ ! -L "$run$gone" ] || fail "$gone is left after a purge"
done
echo "the state directory outlived the upgrade and the removal; the purge deleted it"

lintian --fail-on error --display-level '>=warning' "$deb" || fail "lintian reports an error"
echo "done after ${SECONDS}s"
