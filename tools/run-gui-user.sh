#!/usr/bin/env bash
# memgui driven through its window as a user would, with xdotool's keys and clicks on a private Xvfb, on a new
# machine with the drivers installed; what it did is checked through the machine (volkitreq, volread, mtools).
#
# --disks: from the window, Image > Create Image makes a FAT32 image on C:, Disk > Add adds it as the "At Logon"
#   disk L saved to its image, and Disk > Add again an "At Startup" exFAT disk S of 128 MB; both must be mounted.
#   Folders are made on L, then File > Quit: L must be saved and unmounted, S still mounted. memgui started
#   again mounts L from its image: the folders are there, and fsck.fat -n finds the image clean.
# --commands: ramdisk.xml holds an "At Logon" disk L and the user's settings two applications to start
#   (mkfolders on L, writefile on C:); both must have run once memgui is up. A second start with /add:...,
#   without a display, must hand the disk T over to the first window, which mounts it. TEMP and TMP set to
#   T:\Temp through Tools > Set Windows TEMP folder make the window refuse to unmount T with a message box
#   (its screenshot shows the text), and T stays mounted.
#
# Screenshots go into the folder. MEMGUI_NO_BUILD=1 uses the build as it is (the tests); MEMHOST_BUILD names the
# build folder (default build/main).
#   tools/run-gui-user.sh --disks | --commands [--folder DIR | DIR]
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${MEMHOST_BUILD:-$top/build/main}"
synopsis="usage: tools/run-gui-user.sh --disks | --commands [--folder DIR | DIR]"
usage() {
  printf '%s\n(tools/run-gui-user.sh --help says what each option does)\n' "$synopsis" >&2
  exit 2
}
help() {
  cat << EOF
$synopsis

memgui driven through its window as a user would, with xdotool's keys and clicks on a private Xvfb, on a new
machine with the drivers installed; what it did is checked through the machine. One of two runs, each on a
machine of its own:

  --disks               Image > Create Image and Disk > Add make an "At Logon" disk L saved to its image and
                        an "At Startup" disk S; after Quit, L must be saved and unmounted and S still
                        mounted, and memgui started again mounts L from its image with its folders
  --commands            the user's applications to start run once memgui is up; a second start with /add:
                        hands the disk T over to the first window; with TEMP and TMP on T the window
                        refuses to unmount T
  --folder DIR, DIR     the machine's folder, made when missing, which also gets the screenshots and
                        memgui.log (default a new folder in /tmp)
  -h, --help            print this text and exit

MEMHOST_BUILD names the build folder (default build/main); MEMGUI_NO_BUILD=1 uses the build as it is.
EOF
}
mode="" folder=""
while [ $# -gt 0 ]; do
  case "$1" in
    --disks | --commands)
      if [ -n "$mode" ] && [ "$mode" != "${1#--}" ]; then
        echo "tools/run-gui-user.sh: --disks and --commands are two runs, each on a machine of its own: give one" >&2
        exit 2
      fi
      mode="${1#--}"
      shift
      ;;
    --folder) [ $# -ge 2 ] || usage; folder="$2"; shift 2 ;;
    -h | --help) help; exit 0 ;;
    -*) usage ;;
    *) folder="$1"; shift ;;
  esac
done
[ -n "$mode" ] || usage
[ -n "$folder" ] || folder="$(mktemp -d /tmp/memv-gui-user.XXXXXX)"
mkdir -p "$folder"
folder="$(cd "$folder" && pwd)"
# shellcheck source=tools/gui-x11.sh
. "$top/tools/gui-x11.sh"
build_gui_run
step() { echo "== $*"; }
fail() {
  echo "$*" >&2
  [ -n "${DISPLAY:-}" ] && import -window root "$folder/failed-screen.png" || true
  [ -f "$folder/memgui.log" ] && cat "$folder/memgui.log" >&2
  exit 1
}
window=""
trap cleanup_gui_run EXIT
start_gui_machine
step "installing the drivers"
"$memhost" run --folder "$folder" --admin -- "$tools/memctl" /install
user_run() { "$memhost" run --folder "$folder" --user user -- "$@"; }
# memgui's account, and the one that checks its disks: "At Startup" disks are the machine's, stored where only
# an administrator may write, so the run that adds one runs memgui as the administrator.
gui_as=(--user user)
[ "$mode" = disks ] && gui_as=(--admin)
gui_run() { "$memhost" run --folder "$folder" "${gui_as[@]}" -- "$@"; }
user_run "$tools/mkfolders" 'C:\Users\user\Images'

# ramdisk.xml with the <mount> items given, the user's own file.
write_config() {
  user_run "$tools/writefile" 'C:\ProgramData\Quillbarrow\RAM Disk\ramdisk.xml' "$(ramdisk_xml "$1")"$'\n'
}

start_private_xvfb "$folder"
shot=0
screenshot() {
  shot=$((shot + 1))
  local file
  file="$folder/$(printf '%02d' "$shot")-$1.png"
  import -window "${2:-$window}" "$file"
  step "screenshot: $file"
}

# The first visible window of that title other than the main window and its menus (they bear its title).
other_window() {
  local id
  for id in $(xdotool search --onlyvisible --name "$1" 2> /dev/null); do
    [ "$id" != "$window" ] || continue
    xwininfo -id "$id" 2> /dev/null | grep -q 'Override Redirect State: yes' && continue
    echo "$id"
    return 0
  done
  return 1
}
dialog=""
dialog_shown() { dialog="$(other_window "$1")"; }
# Waits for the dialog of that title (a pattern) and gives it the keyboard: there is no window manager.
await_dialog() {
  wait_until "the window '$1'" 60 dialog_shown "$1" || fail "no window '$1'"
  xdotool windowfocus --sync "$dialog"
}
dialog_gone() { ! xdotool search --onlyvisible --name "$1" > /dev/null 2>&1; }
keys() { xdotool key --clearmodifiers --delay 50 "$@"; }
type_text() { xdotool type --clearmodifiers --delay 20 "$1"; }

start_gui() {
  step "starting memgui${*:+ $*} (${gui_as[*]}) on $DISPLAY"
  gui_run "$tools/memgui" "$@" >> "$folder/memgui.log" 2>&1 &
  gui=$!
  window="$(timeout 60 xdotool search --sync --onlyvisible --name '^Quillbarrow RAM Disk$' | head -1)" ||
    fail "memgui's window did not appear"
  [ -n "$window" ] || fail "memgui's window did not appear"
  wait_until "memgui's window to be painted" 60 window_painted "$window" || fail "memgui's window stayed blank"
}

# Opens the main menu's menu at that place (0 File, 1 Disk, 2 Image, 3 Tools) and presses the keys in it. A menu
# opened with the mouse has no item chosen: Down chooses its first, Up its last.
menu() {
  open_menu "$1" || fail "memgui's menu at place $1 did not open"
  shift
  keys "$@"
}

volumes() { gui_run "$tools/volkitreq" list; }
mounted() { volumes | grep -q " letter $1 "; }
not_mounted() { ! mounted "$1"; }
# The folders of the mounted disk, read from a copy taken with volread.
disk_tree() {
  gui_run "$tools/volread" "$1" "$folder/$1-copy.img" > /dev/null
  mdir_tree "$folder/$1-copy.img"
}
gui_ended() { ! kill -0 "$gui" 2> /dev/null; }
quit_gui() {
  step "choosing Quit from memgui's File menu"
  menu 0 Up Return
  if [ "${1:-}" = --confirm ]; then
    # The question whether the mounted "At Logon" disks may go.
    await_dialog '^Quillbarrow RAM Disk$'
    screenshot quit-question "$dialog"
    keys Return
  fi
  wait_until "memgui to end" 120 gui_ended
  local status=0
  wait "$gui" || status=$?
  gui=""
  [ "$status" = 0 ] || fail "memgui ended with $status"
}

if [ "$mode" = disks ]; then
  logon_image="$folder/drives/C/Users/user/Images/logon.img"
  logon_folders=(Orchard Orchard/Pear-7731 Orchard/Pear-7731/Seeds-Q Lantern-Wick-55 Lantern-Wick-55/Brass)
  expected="$(printf '%s\n' "${logon_folders[@]}" | sort)"
  write_config ""
  start_gui
  screenshot empty

  step "Image > Create Image: a FAT32 image of 100 MB, C:\\Users\\user\\Images\\logon.img"
  menu 2 Down Return
  await_dialog '^Create Image'
  # File name, its browse button, size, file system (RAW FAT FAT32 NTFS exFAT), label; Return is OK.
  # The size stays at its least, 100 MB.
  type_text 'C:\Users\user\Images\logon.img'
  keys Tab Tab Home Down Down Tab
  type_text LOGON
  screenshot create-image "$dialog"
  keys Return
  # Written, the image is announced in a message box.
  await_dialog '^Quillbarrow RAM Disk$'
  test -s "$logon_image" || fail "the image was not written"
  keys Return
  wait_until "the Create Image dialog to close" 60 dialog_gone '^Create Image'

  step "Disk > Add: the image as the \"At Logon\" disk L, saved to its image"
  menu 1 Down Return
  await_dialog '^Add/Edit Disk'
  # Size, image file (the size and the file system turn off), letter, automatic creation, removable, hard
  # disk emulation, (wipe: off with an image), save to image.
  keys Tab
  type_text 'C:\Users\user\Images\logon.img'
  keys Tab L Tab End Tab Tab Tab space
  screenshot add-logon "$dialog"
  keys Return
  wait_until "memgui to mount L" 120 mounted L
  wait_until "the Add dialog to close" 60 dialog_gone '^Add/Edit Disk'

  step "Disk > Add: an \"At Startup\" exFAT disk S of 128 MB"
  menu 1 Down Return
  await_dialog '^Add/Edit Disk'
  # Size, image file, letter, automatic creation, removable, hard disk emulation, (wipe and save to image:
  # off without an image), file system.
  keys ctrl+a
  type_text 128
  keys Tab Tab S Tab Home Tab Tab Tab End
  screenshot add-startup "$dialog"
  keys Return
  wait_until "memgui to mount S" 120 mounted S
  wait_until "the Add dialog to close" 60 dialog_gone '^Add/Edit Disk'
  volumes
  grep -q '<letter>L</letter>' "$folder/drives/C/ProgramData/Quillbarrow/RAM Disk/ramdisk.xml" ||
    fail "ramdisk.xml does not hold the At Logon disk L"
  screenshot two-disks

  step "making folders on L through the machine"
  paths=()
  for f in "${logon_folders[@]}"; do paths+=("L:\\${f//\//\\}"); done
  gui_run "$tools/mkfolders" "${paths[@]}"
  [ "$(disk_tree L)" = "$expected" ] || fail "the folders made on L are not on the disk"
  # The engine would save L itself at a shutdown; here the save on quitting is memgui's.
  gui_run "$tools/volkitreq" shutdown-save L off

  quit_gui --confirm
  volumes
  not_mounted L || fail "L is still mounted after memgui quit"
  mounted S || fail "the At Startup disk S went with memgui"

  step "checking the image C:\\Users\\user\\Images\\logon.img on the host side"
  check_logon_image "$logon_image" || fail "the image C:\\Users\\user\\Images\\logon.img is not sound"
  [ "$(mdir_tree "$logon_image@@4096")" = "$expected" ] || fail "the image does not hold the folders of L"

  start_gui
  wait_until "memgui to mount L again from its image" 120 mounted L
  [ "$(disk_tree L)" = "$expected" ] || fail "L came back without its folders"
  mounted S || fail "S is gone"
  screenshot back-from-image
  quit_gui --confirm
  step "done: two disks added from the window; the At Logon disk came back from its image with its folders"
  exit 0
fi

# --commands
settings='SOFTWARE\Quillbarrow\RAM Disk\General'
started_file="$folder/drives/C/Users/user/started.txt"
write_config "$(logon_disk_item "" 32 False)"
step "the user's applications to start: mkfolders on L, writefile on C: (RAM disks hold folders only)"
user_run "$tools/memvreq" setuserlist "$settings" Applications 'C:\Tools\mkfolders L:\Started-By-Memgui' \
  'C:\Tools\writefile C:\Users\user\started.txt started-by-memgui'
start_gui
wait_until "memgui to mount L" 120 mounted L
wait_until "writefile to write C:\\Users\\user\\started.txt" 60 test -s "$started_file"
[ "$(cat "$started_file")" = started-by-memgui ] || fail "started.txt holds '$(cat "$started_file")'"
[ "$(disk_tree L)" = Started-By-Memgui ] || fail "mkfolders, started after L was mounted, left no folder on L"
screenshot applications-ran

step "a second start with /add:, without a display, hands the disk T over to the first window"
status=0
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 60 "$memhost" run --folder "$folder" --user user -- \
  "$tools/memgui" '/add:type=logon,letter=T,size=32M,fs=FAT32,label=HANDED' < /dev/null || status=$?
[ "$status" = 0 ] || fail "the second memgui ended with $status, not 0"
wait_until "the first memgui to mount T" 120 mounted T
kill -0 "$gui" 2> /dev/null || fail "the first memgui ended"
[ "$(xdotool search --onlyvisible --name '^Quillbarrow RAM Disk$' | wc -l)" = 1 ] || fail "not one window"
grep -q '<letter>T</letter>' "$folder/drives/C/ProgramData/Quillbarrow/RAM Disk/ramdisk.xml" ||
  fail "ramdisk.xml does not hold the disk T"
screenshot handed-over

step "Tools > Set Windows TEMP folder: TEMP and TMP on T:\\Temp"
user_run "$tools/mkfolders" 'T:\Temp'
menu 3 Down Down Down Return
await_dialog '^Windows Temporary Folder'
# Its fields take no focus from the keyboard first: clicked into, as the form's fixed size places them.
for y in 37 64; do
  xdotool mousemove --window "$dialog" 200 "$y" click 1
  keys ctrl+a
  type_text 'T:\Temp'
done
screenshot temp-folder "$dialog"
# OK
xdotool mousemove --window "$dialog" 270 104 click 1
wait_until "the temporary folder dialog to close" 60 dialog_gone '^Windows Temporary Folder'

step "Disk > Unmount on T, the last row: refused while TEMP points at it"
# The tree's last row; the click lands below the tool bar, in the list.
xdotool mousemove --window "$window" 200 200 click 1
keys End
# Up from the Disk menu's first item goes round to its end: Properties, Unmount All, Mount All, Unmount.
menu 1 Down Up Up Up Up
import -window root "$folder/disk-menu.png"
keys Return
await_dialog '^Quillbarrow RAM Disk$'
screenshot unmount-refused "$dialog"
# The box's text is not readable from X: its screenshot shows it; what counts is that T stays.
keys Return
wait_until "the message box to close" 60 eval '! other_window "^Quillbarrow RAM Disk$" > /dev/null'
mounted T || fail "T was unmounted although TEMP points at it"
screenshot still-mounted

quit_gui --confirm
step "done: /add from a second start, the TEMP guard and the applications to start, driven through the window"
