#!/usr/bin/env bash
# Installs what is needed, builds, and runs Kestrova against the stand-in central server.
# With a display the window opens; without one it runs under Xvfb, configures this
# machine for the stand-in (a node and token it knows, saved by the app's own
# settings form), opens and closes one synced profile headless twice (two
# versions), opens it again, and saves a screenshot of the panel showing it open
# with its sync state and its history, each older version with its restore.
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
ket_qua() {  # ket_qua ID WHAT: waits for a runner job's result; fails, saying why, when the job failed
  cho 120 "the result of $2" "'ok' in d" "/api/may-chay/ket-qua?id=$1" || return 1
  api GET "/api/may-chay/ket-qua?id=$1" | python3 -c "import json, sys
d = json.load(sys.stdin)
sys.exit(0 if d['ok'] is True else 'demo: %s failed: %s' % (sys.argv[1], d.get('loi')))" "$2"
}
lam_ho_so() {  # lam_ho_so JOB: a job on the demo profile, waited for
  local id
  id=$(api POST "/api/ho-so/demo/$1" '{}' | python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])') &&
    ket_qua "$id" "job $1 of the demo profile"
}
trang_co() {  # trang_co SECONDS WHAT SELECTOR: asks the page until it shows the element
  local han=$((SECONDS + $1)) vid
  while :; do
    vid=$(api POST /api/viec "$(python3 -c 'import json, sys; print(json.dumps({"hanh_dong": "doc", "chon": sys.argv[1]}))' "$3")" |
          python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])') || return 1
    cho 20 "the page answering" "any(m.get('id') == '$vid' for m in d)" /api/nhat-ky || return 1
    api GET /api/nhat-ky | python3 -c "import json, sys
sys.exit(0 if any(m.get('id') == '$vid' and m.get('gia-tri') is not None for m in json.load(sys.stdin)) else 1)" && return 0
    if ((SECONDS > han)); then echo "demo: $2 did not happen" >&2; return 1; fi
    sleep 0.5
  done
}
mo_mau() {
  # This machine's node and token, typed into the page's settings form: the
  # page tells the stand-in and the app saves them as it saves any.
  nut=may-demo
  token=$(python3 -c 'import secrets; print(secrets.token_urlsafe(24))')
  viec_trang '{"hanh_dong": "dien", "chon": "#cau-hinh [name=nut]", "gia_tri": "'$nut'"}'
  viec_trang '{"hanh_dong": "dien", "chon": "#cau-hinh [name=token]", "gia_tri": "'$token'"}'
  viec_trang '{"hanh_dong": "bam", "chon": "#cau-hinh button[type=submit]"}'
  cho 60 "the runner reporting" "d['nut'].get('$nut', {}).get('token_khop')" /api/may-chay || return 1
  # The stand-in's store is new each run: a copy left here by an earlier run
  # is of a version it never had, so it goes first.
  lam_ho_so xoa || return 1
  # One synced profile, opened and closed twice on a page that sets another
  # cookie each time (versions 1 and 2), then opened again.
  for ban in 1 2; do
    api POST /api/ho-so '{"id": "demo", "ten": "Hồ sơ đồng bộ", "dong_bo": true, "an": true,
                          "dia_chi": "'$goc'/thu/cookie?nhan=demo&dat='$ban'"}' >/dev/null
    lam_ho_so mo && lam_ho_so dong || return 1
    cho 60 "version $ban committed" "d['moi_nhat'] >= $ban" /api/ho-so/demo/lich-su || return 1
  done
  lam_ho_so mo || return 1
  viec_trang '{"hanh_dong": "do", "chon": "#bang-ho-so"}'
  trang_co 20 "the panel showing version 1 with its restore" \
    "#bang-ho-so tr[data-lich-su=demo] span[data-phien-ban='1'] button" || return 1
  sleep 1
}
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  echo "Kestrova is running; close its window to end the demo."
  "$app"
else
  shot="$top/out/kestrova.png"
  # Xvfb picks a free display itself and names it once it is ready.
  rm -f out/xvfb-man-hinh
  Xvfb -displayfd 3 -screen 0 1920x1080x24 3>out/xvfb-man-hinh >/dev/null 2>&1 &
  xvfb=$!
  trap 'kill $server $xvfb 2>/dev/null || true' EXIT
  for _ in $(seq 1 40); do [ -s out/xvfb-man-hinh ] && break; sleep 0.25; done
  [ -s out/xvfb-man-hinh ] || { echo "demo: Xvfb did not start" >&2; exit 1; }
  disp=:$(head -n1 out/xvfb-man-hinh)
  export -f api cho viec_trang ket_qua lam_ho_so trang_co mo_mau
  export goc
  if DISPLAY=$disp dbus-run-session -- bash -c '
    openbox >/dev/null 2>&1 & wm=$!
    "$1" 2>/dev/null & app=$!
    for i in $(seq 1 40); do xdotool search --name "^Kestrova$" >/dev/null 2>&1 && break; sleep 0.5; done
    sleep 6
    mo_mau; ok=$?
    import -window root "$2" 2>/dev/null
    kill -TERM $app
    for i in $(seq 1 40); do kill -0 $app 2>/dev/null || break; sleep 0.5; done
    kill -KILL $app 2>/dev/null; wait $app
    kill $wm; wait $wm
    exit $ok' _ "$app" "$shot"; then
    echo "No display: ran under Xvfb; screenshot of the main window saved to $shot"
  else
    echo "demo: the synced profile did not come up with its history; the screenshot $shot shows how far it got" >&2
    exit 1
  fi
fi
