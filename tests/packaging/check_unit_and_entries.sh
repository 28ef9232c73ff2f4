#!/bin/sh
# Checks the shipped systemd unit with `systemd-analyze verify` and the
# desktop entries with `desktop-file-validate`; any complaint fails, also the
# warnings after which systemd-analyze still exits with status 0.
# Usage: check_unit_and_entries.sh PACKAGING_DIR
set -eu
packaging=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "check_unit_and_entries: $*" >&2
  exit 1
}

# A root of its own: systemd's units, the unit under test, and a stand-in for
# the program, which the unit names without a path.
root="$tmp/root"
mkdir -p "$root/usr/lib/systemd" "$root/usr/bin" "$root/etc/systemd/system"
cp -r /usr/lib/systemd/system "$root/usr/lib/systemd/"
printf '#!/bin/sh\n' >"$root/usr/bin/orvane-agent"
chmod +x "$root/usr/bin/orvane-agent"
cp "$packaging/orvane-agent.service" "$root/etc/systemd/system/"
status=0
systemd-analyze verify --root="$root" /etc/systemd/system/orvane-agent.service >"$tmp/verify" 2>&1 ||
  status=$?
[ $status -eq 0 ] && [ ! -s "$tmp/verify" ] ||
  fail "systemd-analyze verify (status $status): $(cat "$tmp/verify")"
echo "systemd-analyze verify: ok"

for entry in "$packaging"/*.desktop; do
  desktop-file-validate "$entry" >"$tmp/validate" 2>&1 || fail "$entry: $(cat "$tmp/validate")"
  [ ! -s "$tmp/validate" ] || fail "$entry: $(cat "$tmp/validate")"
  echo "desktop-file-validate $(basename "$entry"): ok"
done
grep -qx 'Exec=orvane-accelerator --start' "$packaging/orvane-accelerator-autostart.desktop" ||
  fail "the autostart entry does not run orvane-accelerator --start"
