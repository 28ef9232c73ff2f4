#!/bin/sh
# Builds the Debian package into a temporary folder and checks what a fresh
# machine gets: its dependencies, its files, and the runner from the unpacked
# tree finding its layout through the link in bin.
# Usage: package_check.sh CPACK BUILD_DIR
set -eu
cpack=$1
build=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "package_check: $*" >&2
  exit 1
}

"$cpack" --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
set -- "$tmp"/pkg/*.deb
[ $# -eq 1 ] && [ -f "$1" ] || fail "expected one .deb, found: $*"
deb=$1

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
case "$depends" in *python*) fail "the package must not need Python" ;; esac
for package in ca-certificates libqt5widgets5 libcurl4 libyaml-cpp libexpat1 libspdlog libssl3 \
               libqt5keychain1 libsecret-1-0 libsystemd0; do
  case "$depends" in *"$package"*) ;; *) fail "Depends lacks $package" ;; esac
done
recommends=$(dpkg-deb -f "$deb" Recommends)
echo "Recommends: $recommends"
case "$recommends" in *gnome-keyring*) ;; *) fail "Recommends lacks gnome-keyring" ;; esac

root="$tmp/root"
dpkg-deb -x "$deb" "$root"
for file in usr/lib/orvane-accelerator/orvane-accelerator usr/lib/orvane-accelerator/ui-layout.yaml \
            usr/lib/orvane-accelerator/liborvane-common.so usr/lib/orvane-accelerator/jobs/orvane-job-agent.so \
            usr/lib/orvane-accelerator/img/icon.png usr/lib/systemd/system/orvane-agent.service \
            usr/share/applications/orvane-accelerator.desktop \
            usr/share/doc/orvane-accelerator/examples/orvane-accelerator-autostart.desktop \
            usr/share/icons/hicolor/256x256/apps/orvane-accelerator.png; do
  [ -f "$root/$file" ] || fail "$file is missing"
done
for link in orvane-agent orvane-accelerator; do
  [ -L "$root/usr/bin/$link" ] || fail "usr/bin/$link is not a link"
  case "$(readlink "$root/usr/bin/$link")" in
    /*) fail "usr/bin/$link points outside the package's tree: $(readlink "$root/usr/bin/$link")" ;;
  esac
  [ -x "$root/usr/bin/$link" ] || fail "usr/bin/$link points to nothing"
done

"$root/usr/bin/orvane-agent" --help >"$tmp/help" || fail "--help failed"
grep -q -- "--set-file NAME=PATH" "$tmp/help" || fail "--help does not show --set-file"
grep -q -- "--log-file PATH" "$tmp/help" || fail "--help does not show --log-file"

# The runner loads the agent's module from the unpacked tree before it reads
# its overrides. An unknown name lists the inputs of the shipped layout
# beside the program.
status=0
(cd "$tmp" && "$root/usr/bin/orvane-agent" --set nosuch=1) >"$tmp/out" 2>"$tmp/err" || status=$?
[ $status -eq 2 ] || fail "a bad --set gave status $status, not 2: $(cat "$tmp/err")"
grep -q "no input named nosuch; its inputs are: wss_host," "$tmp/err" ||
  fail "unexpected message: $(cat "$tmp/err")"
[ ! -s "$tmp/out" ] || fail "a bad --set wrote to standard output: $(cat "$tmp/out")"
echo "package_check: ok"
