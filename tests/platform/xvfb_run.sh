#!/usr/bin/env bash
# Runs a program on a display of its own: a private Xvfb server, stopped
# afterwards. Exits 77 (the test is skipped) where Xvfb is not installed.
#   xvfb_run.sh PROGRAM [ARG]...
set -u
if ! command -v Xvfb >/dev/null; then
  echo "Xvfb is not installed: skipped"
  exit 77
fi
tmp=$(mktemp -d)
# -displayfd picks a free display number and writes it once the server runs.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$tmp"' EXIT
for _ in $(seq 200); do
  [[ -s "$tmp/display" ]] && break
  sleep 0.05
done
if [[ ! -s "$tmp/display" ]]; then
  echo "Xvfb did not start:" >&2
  cat "$tmp/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$tmp/display")" GDK_BACKEND=x11 NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY
"$@"
