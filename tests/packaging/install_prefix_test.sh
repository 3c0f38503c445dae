#!/usr/bin/env bash
# `cmake --install BUILD --prefix DIR` puts every file under DIR, and the
# installed unit runs the executable and reads the configuration it installed.
#
#   tests/packaging/install_prefix_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d /tmp/drovane-prefix-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "install_prefix_test: $*" >&2; exit 1; }

# DESTDIR catches anything written outside the prefix.
destdir=$(mktemp -d /tmp/drovane-destdir-XXXXXX)
trap 'rm -rf "$prefix" "$destdir"' EXIT
DESTDIR="$destdir" cmake --install "$build" --prefix "$prefix" >/dev/null
outside=$(cd "$destdir" && find . -type f | grep -v "^\.$prefix/" || true)
[ -z "$outside" ] || fail "files installed outside the prefix: $outside"
root="$destdir$prefix"
for f in bin/drovane etc/drovane/config.yaml lib/systemd/system/drovane.service \
         share/doc/drovane/README.md share/doc/drovane/copyright; do
  [ -f "$root/$f" ] || fail "$f is missing under the prefix"
done
[ "$(stat -c %a "$root/etc/drovane/config.yaml")" = 600 ] || fail "the configuration is not mode 0600"
unit="$root/lib/systemd/system/drovane.service"
grep -qxF "ExecStart=$prefix/bin/drovane process --config $prefix/etc/drovane/config.yaml" "$unit" ||
  fail "the unit does not follow the prefix: $(grep ExecStart "$unit")"
echo "install_prefix_test: ok"
