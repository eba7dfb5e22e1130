# Shell functions of the runs that drive memgui on an X server; sourced by tools/run-gui*.sh.

# Runs the command until it succeeds, every 0.2 s; the bound only ends a run that went wrong.
wait_until() {
  local what="$1" bound="$2"
  shift 2
  local deadline=$((SECONDS + bound))
  until "$@"; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "gave up after $bound s waiting for $what" >&2
      return 1
    fi
    sleep 0.2
  done
}

# Without a display, starts a private Xvfb (its pid in $xvfb) and exports its DISPLAY. Xvfb takes the first
# free display itself (its lock files decide) and writes the number once it listens: two runs started at once
# never share one.
start_private_xvfb() {
  local folder="$1"
  [ -z "${DISPLAY:-}" ] || return 0
  echo "== no display: starting a private Xvfb"
  rm -f "$folder/xvfb.display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp > "$folder/xvfb.log" 2>&1 3> "$folder/xvfb.display" &
  xvfb=$!
  for _ in $(seq 300); do
    [ -s "$folder/xvfb.display" ] && break
    kill -0 "$xvfb" 2> /dev/null || break
    sleep 0.1
  done
  local n
  n="$(tr -dc 0-9 < "$folder/xvfb.display")"
  if [ -z "$n" ]; then
    cat "$folder/xvfb.log" >&2
    echo "Xvfb did not start" >&2
    exit 1
  fi
  export DISPLAY=":$n"
  echo "== Xvfb listens on $DISPLAY"
}
