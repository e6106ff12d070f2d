#!/usr/bin/env bash
# Runs a command on a virtual display of its own. The server picks a free
# display number itself and reports it once it accepts clients, so that
# entries started side by side never race for one number (as xvfb-run -a
# does) and nothing waits longer than the server's own start.
#   on_virtual_display.sh COMMAND [ARGUMENT...]
set -euo pipefail
folder=$(mktemp -d)
server=
finish() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$folder"
}
trap finish EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
mkfifo "$folder/display"
Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3>"$folder/display" >"$folder/server.log" 2>&1 &
server=$!
# The pipe ends without a number when the server exits first.
display=
read -r display <"$folder/display" || true
if [ -z "$display" ]; then
  echo "on_virtual_display: the virtual display did not start" >&2
  cat "$folder/server.log" >&2
  exit 1
fi
status=0
DISPLAY=":$display" "$@" || status=$?
exit "$status"
