#!/bin/sh
# Runs a command inside a D-Bus session of its own with a fresh GNOME keyring
# (the Secret Service) in a temporary home: no display, no login session and
# no existing session bus needed, so it runs as root on a bare machine too.
# With --locked the keyring's login collection is locked, as after a login
# that did not unlock it; with no display to prompt on, it stays locked.
# Usage: with_keyring.sh [--locked] COMMAND [ARG]...
set -eu
locked=no
if [ "${1:-}" = --locked ]; then
  locked=yes
  shift
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# Nothing may reach a desktop's own bus or keyring.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

status=0
dbus-run-session -- sh -c '
  locked=$1
  shift
  # --unlock creates the login keyring with this password and leaves it
  # unlocked, so no prompt (which would need a display) is ever shown. An
  # empty password would leave no default collection to store into.
  printf %s throwaway-test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null ||
    { echo "with_keyring.sh: gnome-keyring-daemon did not start" >&2; exit 1; }
  if [ "$locked" = yes ]; then
    # A daemon started again without the password opens the keyring locked.
    gnome-keyring-daemon --replace --components=secrets >/dev/null ||
      { echo "with_keyring.sh: gnome-keyring-daemon did not start again" >&2; exit 1; }
  fi
  "$@"' with_keyring "$locked" "$@" || status=$?
exit $status
