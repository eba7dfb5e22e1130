#!/usr/bin/env bash
# The main job: builds the system, starts a new simulated machine without the product's drivers in the
# background, puts the console manager memctl with the driver files (memve.sys, memdbus.sys, memdbus.inf)
# into C:\Tools on it, and installs the drivers with memctl /install as an administrator of the machine.
# Then, as a standard user, memctl adds a RAM disk with the drive letter R (memctl /add:R /size:... /fs:...
# /label:...), volkitreq lists it through the control library, volread copies it out through "\\.\R:"
# into <folder>/ramdisk.img, the file system's own checker reads the copy, memctl /del:R removes the disk;
# memctl /uninstall removes the drivers, and the machine shuts down and must report that nothing was left
# behind.
#   tools/run-machine.sh [--size BYTES[K|M|G]] [--fs fat|fat32|exfat|ntfs] [--label TEXT] [--folder DIR | DIR]
# MEMHOST_BUILD names the build folder (default build/main); MEMHOST_FOLDER the machine's folder.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${MEMHOST_BUILD:-$top/build/main}"
synopsis="usage: tools/run-machine.sh [--size BYTES[K|M|G]] [--fs fat|fat32|exfat|ntfs] [--label TEXT] [--folder DIR | DIR]"
usage() {
  printf '%s\n(tools/run-machine.sh --help says what each option does)\n' "$synopsis" >&2
  exit 2
}
help() {
  cat << EOF
$synopsis

The main job: builds the system in the build folder, starts a new machine without the product's drivers,
installs them with memctl /install, adds the RAM disk R with memctl as a standard user, copies it out and
checks the copy with its file system's checker, deletes it, removes the drivers and stops the machine, which
must report that nothing was left behind.

  --size BYTES[K|M|G]   the disk's size: bytes, or with K, M or G (default 64M)
  --fs FS               its file system: fat, fat32, exfat or ntfs (default fat32)
  --label TEXT          its volume label (default RAMDISK)
  --folder DIR, DIR     the machine's folder, made when missing; the copy of the disk goes there as
                        ramdisk.img (default \$MEMHOST_FOLDER, else a new folder in /tmp)
  -h, --help            print this text and exit

MEMHOST_BUILD names the build folder (default build/main).
EOF
}
size=64M fs=fat32 label=RAMDISK folder="${MEMHOST_FOLDER:-}"
while [ $# -gt 0 ]; do
  case "$1" in
    --size | --fs | --label | --folder) [ $# -ge 2 ] || usage ;;&
    --size) size="$2"; shift 2 ;;
    --fs) fs="$2"; shift 2 ;;
    --label) label="$2"; shift 2 ;;
    --folder) folder="$2"; shift 2 ;;
    -h | --help) help; exit 0 ;;
    -*) usage ;;
    *) folder="$1"; shift ;;
  esac
done
case "$fs" in
  fat | fat32) check=(fsck.fat -n) ;;
  exfat) check=(fsck.exfat -n) ;;
  ntfs) check=(ntfsfix -n) ;;
  *) usage ;;
esac
[ -n "$folder" ] || folder="$(mktemp -d /tmp/memv-machine.XXXXXX)"
mkdir -p "$folder"
folder="$(cd "$folder" && pwd)"

"$top/tools/deps.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
ninja -C "$build" memhost memctl volkitreq volread memve memdbus

memhost="$build/platform/machine/memhost"
step() { echo "== $*"; }
run() { "$memhost" run --folder "$folder" --user user -- "$@"; }

step "starting a machine without the product's drivers in $folder"
"$memhost" start --empty --folder "$folder"
started=1
stop() {
  if [ "${started:-0}" = 1 ]; then
    started=0
    "$memhost" stop --folder "$folder" || true
  fi
}
trap stop EXIT

# memctl and the driver files beside it in C:\Tools, where memctl finds what it installs.
tools="$folder/drives/C/Tools"
mkdir -p "$tools"
cp "$build/managers/console/memctl" "$build/kernel/engine/core/memve.sys" "$build/kernel/bus/memdbus.sys" \
  "$build/kernel/bus/memdbus.inf" "$tools/"
memctl="$tools/memctl"
# memctl prints nothing on success and its error line otherwise; its exit code is the run's. With --admin
# first it runs as an administrator of the machine.
memctl_run() {
  local as=(--user user) shown
  if [ "$1" = --admin ]; then
    as=(--admin)
    shift
  fi
  shown="memctl$(printf ' %q' "$@")"
  echo "$shown"
  if ! "$memhost" run --folder "$folder" "${as[@]}" -- "$memctl" "$@"; then
    echo "$shown failed" >&2
    exit 1
  fi
}

step "installing the drivers with the console manager, as an administrator"
memctl_run --admin /install

step "adding a $size $fs RAM disk \"$label\" with the drive letter R with the console manager"
memctl_run /add:R "/size:$size" "/fs:$fs" "/label:$label"
run "$build/tools/volkitreq/volkitreq" list

image="$folder/ramdisk.img"
step "copying R: out of the machine into $image"
rm -f "$image"
run "$build/tools/volread/volread" R "$image"

step "checking the copy: ${check[*]}"
"${check[@]}" "$image"

step "deleting the RAM disk with the console manager"
memctl_run /del:R

step "removing the drivers with the console manager (their files go at the next boot)"
memctl_run --admin /uninstall

step "stopping the machine"
trap - EXIT
started=0
if ! out="$("$memhost" stop --folder "$folder")"; then
  echo "$out"
  echo "the machine left something behind (see $folder/run/memhost.log)" >&2
  exit 1
fi
echo "$out"
step "done: the drivers installed, the RAM disk made, served, checked and removed, the drivers removed"
