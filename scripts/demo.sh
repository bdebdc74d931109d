#!/usr/bin/env bash
# Installs what is needed, builds, and runs Kestrova against the stand-in central server.
# With a display the window opens; without one it runs under Xvfb and saves a screenshot.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
cmake --preset dev -DKV_E2E=OFF >/dev/null
cmake --build build -j"$(nproc)"

port=$(sed -n 's/^TRUNG_TAM_MAC_DINH:STRING=http:\/\/127\.0\.0\.1:\([0-9]*\)$/\1/p' build/CMakeCache.txt)
port=${port:-47831}
mkdir -p out/releases
python3 tools/trung-tam.py --port "$port" --releases out/releases >out/trung-tam.log 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
sleep 1

app=build/Kestrova.app/Contents/MacOS/kv-profiler
bash tools/cai-dat.sh --tai-cho build/Kestrova.app >/dev/null
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  echo "Kestrova is running; close its window to end the demo."
  "$app"
else
  shot="$top/out/kestrova.png"
  disp=:$((90 + RANDOM % 100))
  Xvfb "$disp" -screen 0 1920x1080x24 >/dev/null 2>&1 &
  xvfb=$!
  trap 'kill $server $xvfb 2>/dev/null || true' EXIT
  sleep 1
  DISPLAY=$disp dbus-run-session -- bash -c '
    openbox >/dev/null 2>&1 &
    "$1" & app=$!
    for i in $(seq 1 40); do xdotool search --name "^Kestrova$" >/dev/null 2>&1 && break; sleep 0.5; done
    sleep 6
    import -window root "$2"
    kill -TERM $app; wait $app' _ "$app" "$shot" 2>/dev/null
  echo "No display: ran under Xvfb; screenshot of the main window saved to $shot"
fi
