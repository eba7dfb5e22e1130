#!/usr/bin/env bash
# The graphical main job: builds the system, starts a new simulated machine without the product's drivers in
# the background, puts memctl, memgui and the driver files into C:\Tools on it and installs the drivers with
# memctl /install as an administrator; as a standard user memctl adds two RAM disks (R and S). Then memgui
# starts as that user on $DISPLAY, or on a private Xvfb when there is no display; once its window is mapped a
# screenshot of it goes to <folder>/memgui.png. With --quit, Quit is chosen from memgui's own File menu, the
# disks are deleted, the drivers removed and the machine stopped, which must report that nothing was left
# behind; without it memgui keeps running until its window is quit, and the rest follows then. With --second,
# memgui is started a second time once the window is up: it must hand over to the first and end with 0,
# leaving one window. With --dark, the user's apps theme is set dark (AppsUseLightTheme 0 in his registry) before
# memgui starts, and once the window is up its File menu is opened and the screen grabbed to
# <folder>/menu-dark.png, with the window's place in <folder>/window.geometry. MEMGUI_NO_BUILD=1 uses the build
# as it is (the tests).
#   tools/run-gui.sh [--quit] [--second] [--dark] [--folder DIR | DIR]
# MEMHOST_BUILD names the build folder (default build/main); MEMHOST_FOLDER the machine's folder.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${MEMHOST_BUILD:-$top/build/main}"
usage() {
  echo "usage: tools/run-gui.sh [--quit] [--second] [--dark] [--folder DIR | DIR]" >&2
  exit 2
}
quit=0 second=0 dark=0 folder="${MEMHOST_FOLDER:-}"
while [ $# -gt 0 ]; do
  case "$1" in
    --quit) quit=1; shift ;;
    --second) second=1; shift ;;
    --dark) dark=1; shift ;;
    --folder) [ $# -ge 2 ] || usage; folder="$2"; shift 2 ;;
    -*) usage ;;
    *) folder="$1"; shift ;;
  esac
done
[ -n "$folder" ] || folder="$(mktemp -d /tmp/memv-gui.XXXXXX)"
mkdir -p "$folder"
folder="$(cd "$folder" && pwd)"

if [ -z "${MEMGUI_NO_BUILD:-}" ]; then
  "$top/tools/deps.sh"
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
  ninja -C "$build" memhost memctl memgui memve memdbus memvreq
fi

memhost="$build/platform/machine/memhost"
step() { echo "== $*"; }
started=0 xvfb="" gui=""
cleanup() {
  if [ -n "$gui" ] && kill -0 "$gui" 2> /dev/null; then kill "$gui" 2> /dev/null || true; fi
  if [ "$started" = 1 ]; then
    started=0
    "$memhost" stop --folder "$folder" > /dev/null || true
  fi
  if [ -n "$xvfb" ]; then kill "$xvfb" 2> /dev/null || true; fi
}
trap cleanup EXIT

step "starting a machine without the product's drivers in $folder"
"$memhost" start --empty --folder "$folder"
started=1

tools="$folder/drives/C/Tools"
mkdir -p "$tools" "$folder/drives/C/ProgramData/Quillbarrow/RAM Disk"
cp "$build/managers/console/memctl" "$build/managers/gui/memgui" "$build/kernel/engine/core/memve.sys" \
  "$build/kernel/bus/memdbus.sys" "$build/kernel/bus/memdbus.inf" "$build/tools/memvreq/memvreq" "$tools/"
memctl_run() {
  local as=(--user user)
  if [ "$1" = --admin ]; then
    as=(--admin)
    shift
  fi
  echo "memctl$(printf ' %q' "$@")"
  "$memhost" run --folder "$folder" "${as[@]}" -- "$tools/memctl" "$@"
}

step "installing the drivers and adding the RAM disks R and S with the console manager"
memctl_run --admin /install
memctl_run /add:R /size:64M /fs:fat32 /label:RAMDISK
memctl_run /add:S /size:32M /fs:exfat /label:SCRATCH

if [ -z "${DISPLAY:-}" ]; then
  # Xvfb takes the first free display itself (its lock files decide) and writes the number once it listens:
  # two runs started at once never share one.
  step "no display: starting a private Xvfb"
  rm -f "$folder/xvfb.display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp > "$folder/xvfb.log" 2>&1 3> "$folder/xvfb.display" &
  xvfb=$!
  for _ in $(seq 300); do
    [ -s "$folder/xvfb.display" ] && break
    kill -0 "$xvfb" 2> /dev/null || break
    sleep 0.1
  done
  n="$(tr -dc 0-9 < "$folder/xvfb.display")"
  if [ -z "$n" ]; then
    cat "$folder/xvfb.log" >&2
    echo "Xvfb did not start" >&2
    exit 1
  fi
  export DISPLAY=":$n"
  step "Xvfb listens on $DISPLAY"
fi

if [ "$dark" = 1 ]; then
  step "setting the user's apps theme dark"
  "$memhost" run --folder "$folder" --user user -- "$tools/memvreq" setuser \
    'Software\Microsoft\Windows\CurrentVersion\Themes\Personalize' AppsUseLightTheme 0
fi

step "starting memgui as the standard user on $DISPLAY"
"$memhost" run --folder "$folder" --user user -- "$tools/memgui" > "$folder/memgui.log" 2>&1 &
gui=$!
if ! window="$(timeout 60 xdotool search --sync --onlyvisible --name '^Quillbarrow RAM Disk$' | head -1)" ||
  [ -z "$window" ]; then
  cat "$folder/memgui.log" >&2
  echo "memgui's window did not appear" >&2
  exit 1
fi
sleep 1 # the first paint after the map
import -window "$window" "$folder/memgui.png"
step "memgui's window $window is up; its screenshot: $folder/memgui.png"

if [ "$dark" = 1 ]; then
  step "opening the File menu and grabbing the screen"
  xdotool getwindowgeometry --shell "$window" > "$folder/window.geometry"
  xdotool mousemove --window "$window" 20 10 click 1
  sleep 0.5 # the menu's first paint
  import -window root "$folder/menu-dark.png"
  xdotool key --clearmodifiers Escape
  sleep 0.5
  step "the screen with the menu open: $folder/menu-dark.png"
fi

if [ "$second" = 1 ]; then
  step "starting memgui a second time: it hands over to the first and ends"
  if ! timeout 60 "$memhost" run --folder "$folder" --user user -- "$tools/memgui"; then
    echo "the second memgui did not end with 0" >&2
    exit 1
  fi
  count="$(xdotool search --onlyvisible --name '^Quillbarrow RAM Disk$' | wc -l)"
  if [ "$count" != 1 ] || ! kill -0 "$gui" 2> /dev/null; then
    echo "expected the first memgui's one window, found $count" >&2
    exit 1
  fi
fi

if [ "$quit" = 1 ]; then
  step "choosing Quit from memgui's File menu"
  xdotool mousemove --window "$window" 20 10 click 1
  sleep 0.5
  xdotool key --clearmodifiers Up Return
else
  step "memgui runs until its window is quit (File > Quit)"
fi
status=0
wait "$gui" || status=$?
gui=""
if [ "$status" != 0 ]; then
  cat "$folder/memgui.log" >&2
  echo "memgui ended with $status" >&2
  exit 1
fi

step "deleting the RAM disks, removing the drivers and stopping the machine"
memctl_run /del:R
memctl_run /del:S
memctl_run --admin /uninstall
started=0
if ! out="$("$memhost" stop --folder "$folder")"; then
  echo "$out"
  echo "the machine left something behind (see $folder/run/memhost.log)" >&2
  exit 1
fi
echo "$out"
step "done: memgui ran on the machine with two RAM disks and quit through its menu"
