#!/bin/sh
# Runs a command on an X display of its own (a private Xvfb), so that window tests running side by side
# never share the focus or each other's key events. Xvfb -displayfd picks a free display number itself,
# without the race of choosing one first. Without Xvfb the command runs on whatever display it has.
set -u
command -v Xvfb >/dev/null 2>&1 || exec "$@"
dir=$(mktemp -d) || exit 1
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$dir/display" 2>"$dir/log" &
server=$!
trap 'kill "$server" 2>/dev/null; rm -rf "$dir"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
tries=0
while [ ! -s "$dir/display" ]; do
  if ! kill -0 "$server" 2>/dev/null || [ "$tries" -ge 200 ]; then
    echo "own_display.sh: Xvfb did not start:" >&2
    cat "$dir/log" >&2
    exit 1
  fi
  tries=$((tries + 1))
  sleep 0.05
done
DISPLAY=:$(cat "$dir/display") "$@"
