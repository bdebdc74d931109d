#!/usr/bin/env bash
# Installs what is needed, builds, and runs Kestrova against the stand-in central server.
# With a display the window opens; without one it runs under Xvfb, configures this
# machine for the stand-in (a node and token it knows, saved by the app's own
# settings form), opens one synced profile headless, and saves a screenshot of the
# panel showing it open with its sync state and history.
# KV_DEMO_BUILD=DIR uses a build directory made already (no install, no build).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${KV_DEMO_BUILD:-build}
if [ -z "${KV_DEMO_BUILD:-}" ]; then
  bash scripts/install-deps.sh
  cmake --preset dev -DKV_E2E=OFF >/dev/null
  cmake --build build -j"$(nproc)"
fi

port=$(sed -n 's/^TRUNG_TAM_MAC_DINH:STRING=http:\/\/127\.0\.0\.1:\([0-9]*\)$/\1/p' "$build/CMakeCache.txt")
port=${port:-47831}
goc=http://127.0.0.1:$port
mkdir -p out/releases
python3 tools/trung-tam.py --port "$port" --releases out/releases >out/trung-tam.log 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
sleep 1

app=$build/Kestrova.app/Contents/MacOS/kv-profiler
bash tools/cai-dat.sh --tai-cho "$build/Kestrova.app" >/dev/null

api() {  # api METHOD PATH [JSON]
  curl -sSf -X "$1" "$goc$2" ${3:+-d "$3"}
}
cho() {  # cho SECONDS WHAT PYTHON-CONDITION-ON-d PATH: polls a GET until the condition holds
  local han=$((SECONDS + $1))
  until api GET "$4" 2>/dev/null | python3 -c "import json, sys; d = json.load(sys.stdin); sys.exit(0 if ($3) else 1)" 2>/dev/null; do
    if ((SECONDS > han)); then echo "demo: $2 did not happen" >&2; return 1; fi
    sleep 0.5
  done
}
viec_trang() {  # a user's action on the central page: fill a field or click
  api POST /api/viec "$1" >/dev/null
}
ket_qua() {  # waits for a runner job's result; fails when it failed
  cho 120 "job $1" "d.get('ok') is True" "/api/may-chay/ket-qua?id=$1"
}
mo_mau() {
  # This machine's node and token, typed into the page's settings form: the
  # page tells the stand-in and the app saves them as it saves any.
  nut=may-demo
  token=$(python3 -c 'import secrets; print(secrets.token_urlsafe(24))')
  viec_trang '{"hanh_dong": "dien", "chon": "#cau-hinh [name=nut]", "gia_tri": "'$nut'"}'
  viec_trang '{"hanh_dong": "dien", "chon": "#cau-hinh [name=token]", "gia_tri": "'$token'"}'
  viec_trang '{"hanh_dong": "bam", "chon": "#cau-hinh button[type=submit]"}'
  cho 60 "the runner reporting" "d['nut'].get('$nut', {}).get('token_khop')" /api/may-chay
  # One synced profile: opened, closed (its first version goes up), opened again.
  api POST /api/ho-so '{"id": "demo", "ten": "Hồ sơ đồng bộ", "dong_bo": true, "an": true,
                        "dia_chi": "'$goc'/thu/cookie?nhan=demo&dat=1"}' >/dev/null
  for lam in mo dong mo; do
    id=$(api POST /api/ho-so/demo/$lam '{}' | python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])')
    ket_qua "$id"
    if [ "$lam" = dong ]; then cho 60 "the first version committed" "d['ban']" /api/ho-so/demo/lich-su; fi
  done
  viec_trang '{"hanh_dong": "do", "chon": "#bang-ho-so"}'
  sleep 3
}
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
  export -f api cho viec_trang ket_qua mo_mau
  export goc
  DISPLAY=$disp dbus-run-session -- bash -c '
    openbox >/dev/null 2>&1 &
    "$1" 2>/dev/null & app=$!
    for i in $(seq 1 40); do xdotool search --name "^Kestrova$" >/dev/null 2>&1 && break; sleep 0.5; done
    sleep 6
    mo_mau || echo "demo: the synced profile did not open; the screenshot shows why" >&2
    import -window root "$2" 2>/dev/null
    kill -TERM $app; wait $app' _ "$app" "$shot"
  echo "No display: ran under Xvfb; screenshot of the main window saved to $shot"
fi
