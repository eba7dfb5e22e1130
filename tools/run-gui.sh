#!/usr/bin/env bash
# The graphical main job: builds the system, starts a new simulated machine without the product's drivers in
# the background, puts memctl, memgui and the driver files into C:\Tools on it and installs the drivers with
# memctl /install as an administrator; as a standard user memctl adds two RAM disks (R and S). Then memgui
# starts as that user on $DISPLAY, or on a private Xvfb when there is no display; once its window is mapped a
# screenshot of it goes to <folder>/memgui.png. With --quit, Quit is chosen from memgui's own File menu, the
# disks are deleted, the drivers removed and the machine stopped, which must report that nothing was left
# behind; without it memgui keeps running until its window is quit, and the rest follows then. With --second,
# memgui is started a second time once the window is up: it must hand over to the first and end with 0,
# leaving one window; then once with a command line longer than Windows passes, which the first refuses and
# the second start reports, ending with 1; then once more while 600 peers hold connections to memgui's
# socket and send nothing, memgui having no more than 512 descriptors. With --dark, the user's apps theme is set dark (AppsUseLightTheme 0 in his registry) before
# memgui starts, and once the window is up its File menu is opened and the screen grabbed to
# <folder>/menu-dark.png, with the window's place in <folder>/window.geometry. With --stop, ramdisk.xml holds an
# "At Logon" FAT32 disk L saved to an image on C: before memgui starts; once memgui has mounted it, a tree of
# folders is made on L and the machine is stopped while memgui runs: memgui must answer the end of the session
# itself, and the image must be clean and hold the folders afterwards (fsck.fat and mtools). MEMGUI_NO_BUILD=1
# uses the build as it is (the tests).
#   tools/run-gui.sh [--quit | --stop] [--second] [--dark] [--folder DIR | DIR]
# MEMHOST_BUILD names the build folder (default build/main); MEMHOST_FOLDER the machine's folder.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${MEMHOST_BUILD:-$top/build/main}"
synopsis="usage: tools/run-gui.sh [--quit | --stop] [--second] [--dark] [--folder DIR | DIR]"
usage() {
  printf '%s\n(tools/run-gui.sh --help says what each option does)\n' "$synopsis" >&2
  exit 2
}
help() {
  cat << EOF
$synopsis

The graphical main job: builds the system, starts a new machine without the product's drivers, installs them
with memctl /install and adds the RAM disks R and S with memctl; then memgui starts as a standard user on
\$DISPLAY, or on a private Xvfb when there is none, which no one sees (the screenshot memgui.png in the
folder shows the window). Without --quit or --stop memgui runs until its window is quit, or Ctrl-C ends the
run; then the disks are deleted, the drivers removed and the machine stopped, which must report that nothing
was left behind.

  --quit                choose Quit from memgui's File menu once the window is up
  --stop                an "At Logon" disk L saved to an image on C: is in ramdisk.xml; once memgui has
                        mounted it, folders are made on L and the machine is stopped while memgui runs:
                        memgui must answer the session's end, and the image be clean and hold the folders
  --second              start memgui a second time once the window is up: it must hand over to the first
                        and end with 0, leaving one window
  --dark                set the user's apps theme dark before memgui starts; once the window is up, open
                        its File menu and grab the screen to menu-dark.png, the window's place to
                        window.geometry
  --folder DIR, DIR     the machine's folder, made when missing, which also gets the screenshots and
                        memgui.log (default \$MEMHOST_FOLDER, else a new folder in /tmp)
  -h, --help            print this text and exit

--quit and --stop exclude each other. MEMHOST_BUILD names the build folder (default build/main);
MEMGUI_NO_BUILD=1 uses the build as it is.
EOF
}
quit=0 stop=0 second=0 dark=0 folder="${MEMHOST_FOLDER:-}"
while [ $# -gt 0 ]; do
  case "$1" in
    --quit) quit=1; shift ;;
    --stop) stop=1; shift ;;
    --second) second=1; shift ;;
    --dark) dark=1; shift ;;
    --folder) [ $# -ge 2 ] || usage; folder="$2"; shift 2 ;;
    -h | --help) help; exit 0 ;;
    -*) usage ;;
    *) folder="$1"; shift ;;
  esac
done
[ "$quit" = 1 ] && [ "$stop" = 1 ] && usage
[ -n "$folder" ] || folder="$(mktemp -d /tmp/memv-gui.XXXXXX)"
mkdir -p "$folder"
folder="$(cd "$folder" && pwd)"

# shellcheck source=tools/gui-x11.sh
. "$top/tools/gui-x11.sh"
build_gui_run
step() { echo "== $*"; }
trap cleanup_gui_run EXIT
start_gui_machine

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

user_run() { "$memhost" run --folder "$folder" --user user -- "$@"; }

logon_image="$folder/drives/C/Users/user/Images/logon.img"
logon_folders=(Orchard Orchard/Pear-7731 Orchard/Pear-7731/Seeds-Q Orchard/Quince-0419 Lantern-Wick-55
  Lantern-Wick-55/Brass Lantern-Wick-55/Brass/Hook-9)
if [ "$stop" = 1 ]; then
  step "saving a new FAT32 disk into C:\\Users\\user\\Images\\logon.img, the At Logon disk L of ramdisk.xml"
  # The image goes into a folder of the user's profile, made by the user on the machine.
  user_run "$tools/mkfolders" 'C:\Users\user\Images'
  user_run "$tools/volkitreq" create --size 64M --fs fat32 --label LOGON --letter L
  user_run "$tools/volkitreq" save L 'C:\Users\user\Images\logon.img'
  user_run "$tools/volkitreq" remove L
  # As the user's own memgui wrote its configuration before: the options, the one At Logon disk, no boot disks,
  # no applications; the user's file, so that memgui may replace it when it saves.
  config="$(ramdisk_xml "$(logon_disk_item 'C:\Users\user\Images\logon.img' 64 True)")"
  user_run "$tools/writefile" 'C:\ProgramData\Quillbarrow\RAM Disk\ramdisk.xml' "$config"$'\n'
fi

start_private_xvfb "$folder"

if [ "$dark" = 1 ]; then
  step "setting the user's apps theme dark"
  "$memhost" run --folder "$folder" --user user -- "$tools/memvreq" setuser \
    'Software\Microsoft\Windows\CurrentVersion\Themes\Personalize' AppsUseLightTheme 0
fi

step "starting memgui as the standard user on $DISPLAY"
# With --second, as few descriptors as a common limit gives: peers that connect and send nothing must not
# use them up.
files="$(ulimit -n)"
[ "$second" = 1 ] && files=512
(ulimit -n "$files" && exec "$memhost" run --folder "$folder" --user user -- "$tools/memgui") > "$folder/memgui.log" 2>&1 &
gui=$!
if ! window="$(timeout 60 xdotool search --sync --onlyvisible --name '^Quillbarrow RAM Disk$' | head -1)" ||
  [ -z "$window" ]; then
  cat "$folder/memgui.log" >&2
  echo "memgui's window did not appear" >&2
  exit 1
fi
wait_until "memgui's window to be painted" 60 window_painted "$window"
import -window "$window" "$folder/memgui.png"
step "memgui's window $window is up; its screenshot: $folder/memgui.png"

if [ "$dark" = 1 ]; then
  step "opening the File menu and grabbing the screen"
  xdotool getwindowgeometry --shell "$window" > "$folder/window.geometry"
  open_menu 0 || exit 1
  popup="$(menu_popups | head -1)"
  wait_until "the File menu to be painted" 60 window_painted "$popup"
  import -window root "$folder/menu-dark.png"
  xdotool key --clearmodifiers Escape
  wait_until "the File menu to close" 60 eval '! menu_open'
  step "the screen with the menu open: $folder/menu-dark.png"
fi

if [ "$second" = 1 ]; then
  step "starting memgui a second time: it hands over to the first and ends"
  if ! timeout 60 "$memhost" run --folder "$folder" --user user -- "$tools/memgui"; then
    echo "the second memgui did not end with 0" >&2
    exit 1
  fi
  one_window() {
    local count
    count="$(xdotool search --onlyvisible --name '^Quillbarrow RAM Disk$' | wc -l)"
    if [ "$count" != 1 ] || ! kill -0 "$gui" 2> /dev/null; then
      echo "expected the first memgui's one window, found $count" >&2
      exit 1
    fi
  }
  one_window

  step "a second start with a command line longer than Windows passes: refused, and it says so"
  long="$(head -c 100000 /dev/zero | tr '\0' x)"
  if timeout 60 "$memhost" run --folder "$folder" --user user -- "$tools/memgui" \
    "/add:type=logon,letter=T,size=16M,label=$long" 2> "$folder/second-long.log"; then
    echo "the second memgui with the long command line ended with 0" >&2
    exit 1
  fi
  if ! grep -q 'longer than the running window takes' "$folder/second-long.log"; then
    cat "$folder/second-long.log" >&2
    echo "the second memgui did not report the refusal" >&2
    exit 1
  fi
  one_window

  step "600 peers connect to memgui's socket and send nothing; a second start still hands over"
  socket_file="$(find "$folder/run" -maxdepth 1 -name 'memgui-*' ! -name '*.lock' | head -1)"
  python3 - "$socket_file" 600 "$folder/peers.count" << 'PY' &
import socket, sys, time
held = []
for _ in range(int(sys.argv[2])):
    peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        peer.connect(sys.argv[1])
    except OSError:
        break
    held.append(peer)
with open(sys.argv[3], "w") as out:
    out.write(f"{len(held)}\n")
time.sleep(120)
PY
  peers=$!
  wait_until "the silent peers to connect" 60 test -s "$folder/peers.count"
  step "$(cat "$folder/peers.count") silent peers connected"
  if ! timeout 60 "$memhost" run --folder "$folder" --user user -- "$tools/memgui"; then
    kill "$peers" 2> /dev/null || true
    echo "the second memgui did not end with 0 while silent peers were connected" >&2
    exit 1
  fi
  kill "$peers" 2> /dev/null || true
  wait "$peers" 2> /dev/null || true
  one_window
fi

if [ "$stop" = 1 ]; then
  logon_mounted() { user_run "$tools/volkitreq" list | grep -q ' letter L '; }
  wait_until "memgui to mount the At Logon disk L" 120 logon_mounted
  # The engine would also save L at shutdown (memgui asks it to at the mount): without that, what the image
  # holds after the stop is memgui's own save at the end of the session.
  user_run "$tools/volkitreq" shutdown-save L off
  step "memgui mounted L; making a tree of folders on it through the machine"
  paths=()
  for f in "${logon_folders[@]}"; do paths+=("L:\\${f//\//\\}"); done
  user_run "$tools/mkfolders" "${paths[@]}"
  # The folders are on the disk before the stop: a miss after it is the save's.
  user_run "$tools/volread" L "$folder/logon-live.img" > /dev/null
  expected="$(printf '%s\n' "${logon_folders[@]}" | sort)"
  if [ "$(mdir_tree "$folder/logon-live.img")" != "$expected" ]; then
    mdir_tree "$folder/logon-live.img" >&2
    echo "the folders made on L are not on the disk" >&2
    exit 1
  fi

  step "stopping the machine while memgui runs"
  started=0
  if ! out="$("$memhost" stop --folder "$folder")"; then
    echo "$out"
    echo "the machine did not stop cleanly (see $folder/run/memhost.log)" >&2
    exit 1
  fi
  echo "$out"
  gui_ended() { ! kill -0 "$gui" 2> /dev/null; }
  wait_until "memgui to end with the machine" 120 gui_ended
  wait "$gui" || true
  gui=""
  log="$folder/run/memhost.log"
  sed -n '/^the session ends/,/^[^ ]/p' "$log"
  if ! grep -Eq '^  [^ ]*memgui[^ ]* .*WM_QUERYENDSESSION answered TRUE after [0-9]+ ms; WM_ENDSESSION answered after' \
    "$log"; then
    cat "$folder/memgui.log" >&2
    echo "memgui did not answer the end of the session itself (see $log)" >&2
    exit 1
  fi

  step "checking the image C:\\Users\\user\\Images\\logon.img on the host side"
  check_logon_image "$logon_image" || exit 1
  if [ "$(mdir_tree "$logon_image@@4096")" != "$expected" ]; then
    echo "found in the image:" >&2
    mdir_tree "$logon_image@@4096" >&2
    echo "the image does not hold the folders made before the stop" >&2
    exit 1
  fi
  step "done: the machine stopped while memgui ran, and the At Logon disk's image holds its folders"
  exit 0
fi

if [ "$quit" = 1 ]; then
  step "choosing Quit from memgui's File menu"
  open_menu 0 || exit 1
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
