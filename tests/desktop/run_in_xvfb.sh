#!/bin/sh
# Runs a window test in its own virtual screen and D-Bus session, in a
# throw-away home folder with an unlocked keyring (so the client's storage key
# is served without a prompt and the user's own keyring is never touched).
# Exits 77 (skipped) when the tools for that are not installed.
for tool in xvfb-run dbus-run-session xdotool; do
  command -v "$tool" >/dev/null 2>&1 || { echo "skipped: $tool not installed"; exit 77; }
done
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || { echo "skipped: python3-pyatspi not installed"; exit 77; }
home=$(mktemp -d) || exit 1
trap 'rm -rf "$home"' EXIT INT TERM
HOME=$home
XDG_DATA_HOME=$home/share
XDG_CONFIG_HOME=$home/config
XDG_CACHE_HOME=$home/cache
export HOME XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
# Exit status 3 from the test: the virtual screen was gone before the client
# could open its window (a start-up race of Xvfb); try again on a new one.
for attempt in 1 2 3; do
  xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- sh -c '
    if command -v gnome-keyring-daemon >/dev/null 2>&1; then
      printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    fi
    exec /usr/bin/python3 "$@"' sh "$@"
  status=$?
  [ "$status" -eq 3 ] || exit "$status"
  echo "retrying on a new virtual screen ($attempt)"
done
exit 1
