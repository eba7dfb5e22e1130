#!/usr/bin/env bash
# The main job: builds the system, starts the simulated machine from its folder in the background (a new
# folder is first set up with the services of its drivers, the engine and the disk bus memdbus), and runs
# programs in it as a standard user of the machine: the console manager memctl adds a RAM disk with the
# drive letter R (memctl /add:R /size:... /fs:... /label:...), volkitreq lists it through the control
# library, volread copies it out through "\\.\R:" into <folder>/ramdisk.img, the file system's own checker
# reads the copy, memctl /del:R removes the disk; then the machine shuts down and must report that nothing
# was left behind.
#   tools/run-machine.sh [--size BYTES[K|M|G]] [--fs fat|fat32|exfat|ntfs] [--label TEXT] [--folder DIR | DIR]
# MEMHOST_BUILD names the build folder (default build/main); MEMHOST_FOLDER the machine's folder.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${MEMHOST_BUILD:-$top/build/main}"
usage() {
  echo "usage: tools/run-machine.sh [--size BYTES[K|M|G]] [--fs fat|fat32|exfat|ntfs] [--label TEXT] [--folder DIR | DIR]" >&2
  exit 2
}
size=64M fs=fat32 label=RAMDISK folder="${MEMHOST_FOLDER:-}"
while [ $# -gt 0 ]; do
  case "$1" in
    --size | --fs | --label | --folder) [ $# -ge 2 ] || usage ;;&
    --size) size="$2"; shift 2 ;;
    --fs) fs="$2"; shift 2 ;;
    --label) label="$2"; shift 2 ;;
    --folder) folder="$2"; shift 2 ;;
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
ninja -C "$build" memhost memctl volkitreq volread memve bus_double

memhost="$build/platform/machine/memhost"
step() { echo "== $*"; }
run() { "$memhost" run --folder "$folder" --user user -- "$@"; }

step "starting the machine in $folder"
"$memhost" start --folder "$folder"
started=1
stop() {
  if [ "${started:-0}" = 1 ]; then
    started=0
    "$memhost" stop --folder "$folder" || true
  fi
}
trap stop EXIT

memctl="$build/managers/console/memctl"
# memctl prints nothing on success and its error line otherwise; its exit code is the run's.
memctl_run() {
  local shown
  shown="memctl$(printf ' %q' "$@")"
  echo "$shown"
  if ! run "$memctl" "$@"; then
    echo "$shown failed" >&2
    exit 1
  fi
}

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

step "stopping the machine"
trap - EXIT
started=0
if ! out="$("$memhost" stop --folder "$folder")"; then
  echo "$out"
  echo "the machine left something behind (see $folder/run/memhost.log)" >&2
  exit 1
fi
echo "$out"
step "done: the machine made, served, checked and removed the RAM disk"
