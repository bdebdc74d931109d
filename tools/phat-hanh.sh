#!/usr/bin/env bash
# Builds the application at a given version, packs its bundle as a signed
# update archive and writes the update endpoint's answer beside it.
#
#   tools/phat-hanh.sh VERSION OUTDIR [BASE_URL] [-- extra cmake arguments]
#   tools/phat-hanh.sh --goi BUNDLE VERSION OUTDIR [BASE_URL]
#
# The second form packs and signs a bundle that is already built.
# The version is checked with the client's own parser (the kv-bundle tool, built
# from the updater's sources; KV_CONG_CU_GOI names a built one), and the bundle's
# Info.plist must say that version and the manifest's identifier before anything
# is signed, so nothing is published that clients would refuse.
#
# OUTDIR receives Kestrova-VERSION.tar.gz, its .minisig and latest.json, which
# tools/trung-tam.py --releases OUTDIR serves. BASE_URL is the central origin
# that serves the archives (default http://127.0.0.1:47831); the bundle is built
# for that origin unless a -DTRUNG_TAM_MAC_DINH=... argument says otherwise.
# The sources are copied to a work directory (KV_PHAT_HANH_DIR, default
# <repo>/build-phat-hanh) whose build is reused, so a second release only
# rebuilds what the version touches. The signing key is the development key
# (<repo>/.dev-key, override with KV_KHOA_BI_MAT / KV_KHOA_CONG_KHAI).
set -euo pipefail

loi() { echo "phat-hanh: $*" >&2; exit 1; }

goi_san=
if [ "${1:-}" = "--goi" ]; then
  [ $# -ge 4 ] || loi "usage: $0 --goi BUNDLE VERSION OUTDIR [BASE_URL]"
  goi_san=$(cd "$2" && pwd) || loi "no bundle at $2"
  shift 2
fi
[ $# -ge 2 ] || loi "usage: $0 VERSION OUTDIR [BASE_URL] [-- cmake args]"
ban=$1
ra=$2
shift 2
goc=http://127.0.0.1:47831
if [ $# -gt 0 ] && [ "$1" != "--" ]; then
  goc=${1%/}
  shift
fi
[ $# -gt 0 ] && [ "$1" = "--" ] && shift
them=("$@")

for lenh in cmake ninja minisign tar gzip python3; do
  command -v "$lenh" >/dev/null || loi "$lenh is missing (scripts/install-deps.sh installs it)"
done

repo=$(cd "$(dirname "$0")/.." && pwd)
khoa=${KV_KHOA_BI_MAT:-$repo/.dev-key/minisign.key}
khoa_cong=${KV_KHOA_CONG_KHAI:-$repo/.dev-key/minisign.pub}
if [ ! -f "$khoa" ] && [ -z "${KV_KHOA_BI_MAT:-}" ]; then
  "$repo/tools/tao-khoa-dev.sh" "$repo/.dev-key"
fi
[ -f "$khoa" ] || loi "no signing key at $khoa"
[ -f "$khoa_cong" ] || loi "no public key at $khoa_cong"

lam=${KV_PHAT_HANH_DIR:-$repo/build-phat-hanh}
nguon=$lam/nguon
build=$lam/build
mkdir -p "$lam"

# The sources in a work directory; a fresh copy every time, and tar keeps
# modification times, so the reused build sees unchanged files as unchanged.
chep_nguon() {
  rm -rf "$nguon"
  mkdir -p "$nguon"
  tar -C "$repo" --exclude=./.git --exclude='./build*' --exclude=./.dev-key --exclude=./binaries/node \
      --exclude=./out --exclude='*/__pycache__' -cf - . | tar -C "$nguon" -xf -
}
cau_hinh() {
  cmake -S "$nguon" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_E2E=OFF \
    "-DTRUNG_TAM_MAC_DINH=$goc" "-DKHOA_CONG_KHAI=$(base64 -w0 "$khoa_cong")" "${them[@]}" >"$lam/cau-hinh.log" ||
    { cat "$lam/cau-hinh.log" >&2; loi "configure failed"; }
}

# The client's own version parser and Info.plist reader.
cong_cu=${KV_CONG_CU_GOI:-}
if [ -z "$cong_cu" ] && [ -n "$goi_san" ] && [ -x "$(dirname "$goi_san")/shell/kv-bundle" ]; then
  cong_cu=$(dirname "$goi_san")/shell/kv-bundle
fi
if [ -z "$cong_cu" ]; then
  chep_nguon
  cau_hinh
  cmake --build "$build" --target kv-bundle -j "${KV_JOBS:-2}" >"$lam/build.log" ||
    { tail -50 "$lam/build.log" >&2; loi "could not build the kv-bundle tool"; }
  cong_cu=$build/shell/kv-bundle
fi
loi_ban=$("$cong_cu" check-version "$ban" 2>&1) || loi "'$ban' is not a semantic version (${loi_ban#kv-bundle: })"

if [ -n "$goi_san" ]; then
  goi=$goi_san
else
  [ -d "$nguon" ] || chep_nguon
  # The version lives in the manifest only.
  python3 - "$nguon/ung-dung.json" "$ban" <<'EOF2'
import re, sys
duong, ban = sys.argv[1], sys.argv[2]
with open(duong, encoding="utf-8") as f:
    chu = f.read()
moi, n = re.subn(r'("version"\s*:\s*")[^"]*(")', lambda m: m.group(1) + ban + m.group(2), chu, count=1)
if n != 1:
    sys.exit("phat-hanh: no version field in the manifest")
with open(duong, "w", encoding="utf-8") as f:
    f.write(moi)
EOF2
  cau_hinh
  cmake --build "$build" --target kv-profiler may_chay_bundle -j "${KV_JOBS:-2}" >"$lam/build.log" ||
    { tail -50 "$lam/build.log" >&2; loi "build failed"; }
  goi=$build/Kestrova.app
fi
[ -x "$goi/Contents/MacOS/kv-profiler" ] || loi "the build made no bundle"
[ -f "$goi/Contents/Resources/may-chay/src/index.js" ] && [ -d "$goi/Contents/Resources/may-chay/node_modules" ] ||
  loi "the bundle holds no runner with its modules (Contents/Resources/may-chay)"

# What clients will check before they install it.
dinh_danh=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["identifier"])' "$repo/ung-dung.json")
for khoa_goi in short-version version; do
  co=$("$cong_cu" read-plist "$goi" "$khoa_goi" 2>&1) || loi "the bundle's Info.plist is not usable: ${co#kv-bundle: }"
  [ "$co" = "$ban" ] || loi "the bundle's Info.plist says $khoa_goi $co, not $ban"
done
co=$("$cong_cu" read-plist "$goi" identifier)
[ "$co" = "$dinh_danh" ] || loi "the bundle's Info.plist names $co, not $dinh_danh"

mkdir -p "$ra"
ra=$(cd "$ra" && pwd)
tep=Kestrova-$ban.tar.gz
rm -f "$ra/$tep" "$ra/$tep.minisig"
tar -C "$(dirname "$goi")" --owner=0 --group=0 --numeric-owner -czf "$ra/$tep" \
  --transform "s,^$(basename "$goi"),Kestrova.app," "$(basename "$goi")"
minisign -S -s "$khoa" -m "$ra/$tep" -t "Kestrova $ban" >/dev/null </dev/null
minisign -V -q -p "$khoa_cong" -m "$ra/$tep" >/dev/null || loi "the signature does not verify"

nen_tang=linux-$(uname -m)
python3 - "$ra" "$tep" "$ban" "$goc" "$nen_tang" <<'EOF'
import datetime, json, os, sys
ra, tep, ban, goc, nen_tang = sys.argv[1:]
with open(os.path.join(ra, tep + ".minisig"), encoding="utf-8") as f:
    chu_ky = f.read()
tra_loi = {
    "version": ban,
    "notes": "Kestrova " + ban,
    "pub_date": datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0).isoformat().replace("+00:00", "Z"),
    "platforms": {nen_tang: {"url": goc + "/tai/" + tep, "signature": chu_ky}},
}
tam = os.path.join(ra, "latest.json.tmp")
with open(tam, "w", encoding="utf-8") as f:
    json.dump(tra_loi, f, indent=2, ensure_ascii=False)
    f.write("\n")
os.replace(tam, os.path.join(ra, "latest.json"))
EOF
echo "phat-hanh: $ra/$tep ($(du -h "$ra/$tep" | cut -f1)), $ra/latest.json for $nen_tang"
