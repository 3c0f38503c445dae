#!/usr/bin/env bash
# The package's whole life on a throwaway copy of this machine: installed into
# an overlay of / in a mount namespace of its own, the unit enabled the way an
# operator does (`systemctl enable`), then removed and purged. After the
# removal the unit is masked (its link no longer names a file); after the
# purge nothing of it is left: no link, no mask, no user, no home.
#
#   tests/packaging/purge_test.sh PACKAGE.deb
#
# Needs root (mount namespaces, overlayfs and chroot); says so and passes
# otherwise.
set -euo pipefail
deb=$(realpath "$1")
fail() { echo "purge_test: $*" >&2; exit 1; }
if [ "$(id -u)" != 0 ] || ! grep -qw overlay /proc/filesystems || ! command -v unshare >/dev/null; then
  echo "purge_test: skipped (needs root, overlayfs and unshare)"
  exit 0
fi
work=$(mktemp -d /tmp/drovane-purge-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/upper" "$work/work" "$work/root"
cp "$deb" "$work/upper/drovane.deb"

cat >"$work/upper/purge-steps.sh" <<'EOF'
set -eu
fail() { echo "purge_test: $*" >&2; exit 1; }
link=/etc/systemd/system/multi-user.target.wants/drovane.service
dpkg -i /drovane.deb >/dev/null 2>&1 || { dpkg -i /drovane.deb; exit 1; }
systemctl enable drovane.service >/dev/null 2>&1
[ -L "$link" ] || fail "systemctl enable made no link $link"
dpkg --remove drovane >/dev/null
[ "$(readlink /etc/systemd/system/drovane.service)" = /dev/null ] || fail "the removed package's unit is not masked"
dpkg --purge drovane >/dev/null
left=$(find /etc/systemd /var/lib/systemd -name 'drovane*' 2>/dev/null || true)
[ -z "$left" ] || fail "the purge left: $left"
! getent passwd drovane >/dev/null || fail "the purge left the user drovane"
[ ! -e /var/lib/drovane ] || fail "the purge left /var/lib/drovane"
[ ! -e /etc/drovane ] || fail "the purge left /etc/drovane"
EOF

unshare --mount --propagation private bash -euc '
  root=$1/root
  mount -t overlay overlay -o "lowerdir=/,upperdir=$1/upper,workdir=$1/work" "$root"
  mount --rbind /dev "$root/dev"
  mount -t proc proc "$root/proc"
  chroot "$root" /bin/sh /purge-steps.sh
' purge "$work" || fail "failed (see above)"
echo "purge_test: ok"
