#!/usr/bin/env bash
# Registers the bundle as the desktop's handler of kestrova:// links (the .desktop entry).
set -euo pipefail
bundle=$(cd "${1:?path to Kestrova.app}" && pwd)
apps=${XDG_DATA_HOME:-$HOME/.local/share}/applications
mkdir -p "$apps"
cat >"$apps/vn.norvale.pms.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Kestrova
Comment=Quan ly profile trinh duyet
Exec="$bundle/Contents/MacOS/kv-profiler" %u
Icon=$bundle/Contents/Resources/icon.png
Terminal=false
Categories=Network;
MimeType=x-scheme-handler/kestrova;
DESKTOP
command -v update-desktop-database >/dev/null && update-desktop-database "$apps" 2>/dev/null || true
command -v xdg-mime >/dev/null && xdg-mime default vn.norvale.pms.desktop x-scheme-handler/kestrova 2>/dev/null || true
echo "kestrova:// links now open $bundle"
