#!/usr/bin/env bash
# Installs everything the build, the demo and the tests need on Debian 12.
set -euo pipefail
pkgs=(
  build-essential cmake pkg-config ninja-build
  libwebkit2gtk-4.1-dev libgtk-3-dev libcurl4-openssl-dev libsodium-dev libarchive-dev libplist-dev libzstd-dev libssl-dev libdbusmenu-glib-dev
  nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev
  nodejs minisign openssl curl
  xvfb xauth openbox xdotool wmctrl x11-utils imagemagick dbus dbus-x11 at-spi2-core
  fonts-dejavu-core fonts-noto-core fonts-noto-cjk desktop-file-utils xdg-utils
  python3 python3-gi python3-botocore time hostname
  chromium
  microsocks tinyproxy iproute2 util-linux
  ceph-mon ceph-mgr ceph-osd radosgw ceph-common
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm installs the runner's locked modules at build time; the nodejs of some
# sources carries it, Debian's does not.
command -v npm >/dev/null || missing+=(npm)
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The identity tests read this machine's own machine-id; a bare container may
# have none (dbus-uuidgen writes the same 32-hex-digit form systemd does).
if [ ! -s /etc/machine-id ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO dbus-uuidgen --ensure=/etc/machine-id
fi
