# Sourced by the screenshot scripts: an X server of their own to draw the window on.

# start_private_display WxHxDEPTH: starts Xvfb on a free display, exports DISPLAY and sets xvfb_pid for the
# caller's cleanup. Xvfb -displayfd picks the number itself and writes it once it takes connections, so
# there is neither a guessed number that another server may hold nor a wait for it to come up.
start_private_display() {
  local dir number=
  dir=$(mktemp -d)
  Xvfb -displayfd 3 -screen 0 "$1" -nolisten tcp 3>"$dir/display" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 200); do
    [ -s "$dir/display" ] && number=$(cat "$dir/display") && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.05
  done
  rm -rf "$dir"
  if [ -z "$number" ]; then
    echo "Xvfb did not start" >&2
    kill "$xvfb_pid" 2>/dev/null || true
    return 1
  fi
  export DISPLAY=:$number
}
