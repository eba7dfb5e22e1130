#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing: the host's (with Qt 6
# Widgets, a fixed font with the CJK fonts of the Japanese pictures and Symbola for the status line's symbols, a
# private X server and its tools for the graphical manager's tests and screenshots), then
# the ARM64 cross build's (the cross compiler, qemu's user-mode emulator and, through multiarch, the arm64
# libraries the tests link). Of ntfs-3g only the arm64 runtime library: its development package cannot sit beside
# the host's, and the headers are the same for both.
set -euo pipefail
case "${1:-}" in
  "") ;;
  -h | --help)
    echo "usage: tools/deps.sh"
    echo
    echo "Installs with apt-get (through sudo when not root) the Debian packages the build and the tests need"
    echo "that are missing: the host's, then the ARM64 cross build's (adding the arm64 architecture first)."
    echo "With everything there it changes nothing. It takes no options; -h and --help print this text."
    exit 0
    ;;
  *)
    echo "usage: tools/deps.sh (no options; tools/deps.sh --help says what it does)" >&2
    exit 2
    ;;
esac
packages=(cmake ninja-build ccache g++ libgtest-dev libgmock-dev libbenchmark-dev
          clang-format dosfstools mtools exfatprogs ntfs-3g ntfs-3g-dev fdisk util-linux sleuthkit
          sg3-utils sdparm
          qt6-base-dev fonts-dejavu-core fonts-noto-cjk fonts-symbola xvfb xdotool x11-apps x11-utils imagemagick
          libxml2-utils
          g++-aarch64-linux-gnu libc6:arm64 libstdc++6:arm64 libgtest-dev:arm64 libgmock-dev:arm64
          libntfs-3g89:arm64)
sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
# qemu-aarch64 comes with either of Debian's user-mode packages.
installed qemu-user || installed qemu-user-static || missing+=(qemu-user)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  dpkg --print-foreign-architectures | grep -qx arm64 || $sudo_cmd dpkg --add-architecture arm64
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi
