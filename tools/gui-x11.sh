# Shell functions of the runs that drive memgui on an X server; sourced by tools/run-gui*.sh, which set $top,
# $build, $folder and step before they call them.

# Builds the programs of the runs (a plain optimised build) unless MEMGUI_NO_BUILD is set.
build_gui_run() {
  [ -z "${MEMGUI_NO_BUILD:-}" ] || return 0
  "$top/tools/deps.sh"
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
  ninja -C "$build" memhost memctl memgui memve memdbus memvreq volkitreq mkfolders volread writefile
}

# Starts the run's machine in $folder without the product's drivers and puts the programs of the runs into its
# C:\Tools ($tools); cleanup_gui_run, the runs' EXIT trap, ends memgui ($gui), the machine and the private Xvfb.
memhost="" started=0 xvfb="" gui="" tools=""
start_gui_machine() {
  memhost="$build/platform/machine/memhost"
  step "starting a machine without the product's drivers in $folder"
  "$memhost" start --empty --folder "$folder"
  started=1
  tools="$folder/drives/C/Tools"
  mkdir -p "$tools" "$folder/drives/C/ProgramData/Quillbarrow/RAM Disk"
  cp "$build/managers/console/memctl" "$build/managers/gui/memgui" "$build/kernel/engine/core/memve.sys" \
    "$build/kernel/bus/memdbus.sys" "$build/kernel/bus/memdbus.inf" "$build/tools/memvreq/memvreq" \
    "$build/tools/volkitreq/volkitreq" "$build/tools/mkfolders/mkfolders" "$build/tools/volread/volread" \
    "$build/tools/writefile/writefile" "$tools/"
}
cleanup_gui_run() {
  if [ -n "$gui" ] && kill -0 "$gui" 2> /dev/null; then kill "$gui" 2> /dev/null || true; fi
  if [ "$started" = 1 ]; then
    started=0
    "$memhost" stop --folder "$folder" > /dev/null || true
  fi
  if [ -n "$xvfb" ]; then kill "$xvfb" 2> /dev/null || true; fi
}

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

# The visible top-level windows on the display but the root, a line each: the id, "popup" for a window outside
# window management (Qt's menus and tool tips; a menu shown again may carry no menu type) or "window", and the
# window types it gives (_NET_WM_WINDOW_TYPE_DIALOG, ...).
screen_windows() {
  local root id kind types
  root="$(xwininfo -root | sed -n 's/.*Window id: \(0x[0-9a-fA-F]*\).*/\1/p')"
  for id in $(xdotool search --onlyvisible --name '' 2> /dev/null); do
    [ "$id" != $((root)) ] || continue
    kind=window
    xwininfo -id "$id" 2> /dev/null | grep -q 'Override Redirect State: yes' && kind=popup
    types="$(xprop -id "$id" _NET_WM_WINDOW_TYPE 2> /dev/null | sed -n 's/^_NET_WM_WINDOW_TYPE(ATOM) = //p')"
    echo "$id $kind $types"
  done
  return 0
}
# The popups up but tool tips: the open menus.
menu_popups() { screen_windows | grep -v '_TOOLTIP' | sed -n 's/^\([0-9]*\) popup.*/\1/p'; }
menu_open() { menu_popups | grep -q .; }
# Whether the main window ($window) is the only window up: no dialog, wait dialog or message box, no menu.
window_alone() { ! screen_windows | grep -v -e "^$window " -e '_TOOLTIP' | grep -q .; }
# Whether the picture of that window shows more than a blank: unpainted, X shows it in one colour.
window_painted() {
  local colours
  colours="$(import -window "$1" png:- 2> /dev/null | identify -format '%k' - 2> /dev/null)" || return 1
  [ "${colours:-0}" -gt 2 ]
}
# The left edges of the main menu bar's titles in the window (File, Disk, Image, Tools, Help), as the English
# captions place them in the font of the X runs; a menu's popup opens at its title's left edge.
menu_titles=(6 41 81 133 177)
# The left edge of the window or popup on the screen.
screen_left() { xwininfo -id "$1" | sed -n 's/.*Absolute upper-left X: *//p'; }
# Opens the main menu at that place with a click on its title, once the window takes input, and waits until
# its popup is up: keys sent before that would go to whatever had the input before. The pointer stays on that
# title: on another, the menu bar would switch to that title's menu as soon as it saw the pointer move.
open_menu() {
  local left="${menu_titles[$1]}" popup
  wait_until "memgui's window to be alone on the screen" 120 window_alone || return 1
  xdotool mousemove --window "$window" $((left + 12)) 10 click 1
  wait_until "the menu to open" 60 menu_open || return 1
  popup="$(menu_popups | head -1)"
  if [ $(($(screen_left "$popup") - $(screen_left "$window"))) != "$left" ]; then
    echo "the menu that opened is not the one at place $1 of the menu bar" >&2
    return 1
  fi
}

# ramdisk.xml as the user's memgui writes it: the options, the <mount> items given, no boot disks, no
# applications.
ramdisk_xml() {
  cat << XML
<?xml version="1.0" encoding="UTF-8"?>
<ramdisk>
    <config>
        <useraccess>True</useraccess>
        <locallinks>False</locallinks>
        <trayicon>True</trayicon>
        <alloweject>True</alloweject>
    </config>
    <mount>$1
    </mount>
    <boot/>
    <autorun/>
</ramdisk>
XML
}
# The <mount> item of an "At Logon" FAT32 disk L labelled LOGON: its image (none when empty), its size in MB
# and whether it is saved to its image (True or False).
logon_disk_item() {
  local filename="<filename/>"
  [ -z "$1" ] || filename="<filename>$1</filename>"
  cat << XML

        <item>
            <image>
                $filename
            </image>
            <folders/>
            <filesystem>2</filesystem>
            <size>$2</size>
            <savetoimage>$3</savetoimage>
            <autoflush>False</autoflush>
            <flushtime>60</flushtime>
            <clustersize>0</clustersize>
            <letter>L</letter>
            <removable>False</removable>
            <label>LOGON</label>
            <compressed>False</compressed>
            <hddemulation>False</hddemulation>
            <numanode>0</numanode>
            <specnuma>False</specnuma>
            <wipe>False</wipe>
            <mountable>True</mountable>
        </item>
XML
}

# The folders of a FAT image (mtools' image@@offset form allowed), one a line, sorted.
mdir_tree() { MTOOLS_SKIP_CHECK=1 mdir -i "$1" -/ -b ::/ | sed -n 's|^::/\(.*[^/]\)/*$|\1|p' | sort; }
# Checks the logon disk's image file on the host side: the engine's header (its magic, data at 4096, whole
# blocks of data), then the data, copied out to $folder/logon-data.img, with fsck.fat -n. False, with the
# reason on standard error, when either fails.
check_logon_image() {
  local image="$1" data_size
  header_u32() { od -An -tu4 -j"$1" -N4 "$image" | tr -d ' '; }
  data_size="$(od -An -tu8 -j88 -N8 "$image" | tr -d ' ')"
  if [ "$(header_u32 0)" != $((0x1D475F3E)) ] || [ "$(header_u32 84)" != 4096 ] || [ $((data_size % 4096)) != 0 ]; then
    echo "$image has no image header" >&2
    return 1
  fi
  dd if="$image" of="$folder/logon-data.img" bs=4096 skip=1 count=$((data_size / 4096)) conv=sparse status=none ||
    return 1
  fsck.fat -n "$folder/logon-data.img"
}
