#!/bin/sh
# Runs a command inside a private D-Bus session with an unlocked
# gnome-keyring serving the secret service, in a throw-away home folder so the
# user's own keyring is never touched. Exits 77 (skipped) when the tools are
# not installed.
command -v dbus-run-session >/dev/null 2>&1 || exit 77
command -v gnome-keyring-daemon >/dev/null 2>&1 || exit 77
home=$(mktemp -d) || exit 1
trap 'rm -rf "$home"' EXIT INT TERM
HOME=$home
XDG_DATA_HOME=$home/share
XDG_CONFIG_HOME=$home/config
XDG_CACHE_HOME=$home/cache
CORVANE_SECRET_SERVICE_TEST=1
export HOME XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME CORVANE_SECRET_SERVICE_TEST
unset DISPLAY WAYLAND_DISPLAY
dbus-run-session -- sh -c 'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 77; exec "$@"' sh "$@"
