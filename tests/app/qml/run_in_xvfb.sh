#!/bin/sh
# Runs a Qt Quick test program in its own virtual screen; exits 77 (skipped)
# when Xvfb is not installed.
command -v xvfb-run >/dev/null 2>&1 || { echo "skipped: xvfb-run not installed"; exit 77; }
home=$(mktemp -d) || exit 1
trap 'rm -rf "$home"' EXIT INT TERM
HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/share XDG_CACHE_HOME=$home/cache \
  QT_QUICK_CONTROLS_STYLE=Material LC_ALL=C.UTF-8 LANGUAGE= \
  xvfb-run -a -s "-screen 0 1280x800x24" "$@"
