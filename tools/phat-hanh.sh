#!/usr/bin/env bash
# Builds the application at a given version, packs its bundle as a signed
# update archive and writes the update endpoint's answer beside it.
#
#   tools/phat-hanh.sh VERSION OUTDIR [BASE_URL] [-- extra cmake arguments]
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

[[ $ban =~ ^[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$ ]] ||
  loi "'$ban' is not a semantic version"
for cong_cu in cmake ninja minisign tar gzip python3; do
  command -v "$cong_cu" >/dev/null || loi "$cong_cu is missing (scripts/install-deps.sh installs it)"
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
mkdir -p "$lam" "$ra"
ra=$(cd "$ra" && pwd)

# A fresh copy every time; tar keeps modification times, so the reused build
# sees unchanged files as unchanged.
rm -rf "$nguon"
mkdir -p "$nguon"
tar -C "$repo" --exclude=./.git --exclude='./build*' --exclude=./.dev-key --exclude=./binaries/node \
    --exclude=./out --exclude='*/__pycache__' -cf - . | tar -C "$nguon" -xf -

# The version lives in the manifest only.
python3 - "$nguon/ung-dung.json" "$ban" <<'EOF'
import re, sys
duong, ban = sys.argv[1], sys.argv[2]
with open(duong, encoding="utf-8") as f:
    chu = f.read()
moi, n = re.subn(r'("version"\s*:\s*")[^"]*(")', lambda m: m.group(1) + ban + m.group(2), chu, count=1)
if n != 1:
    sys.exit("phat-hanh: no version field in the manifest")
with open(duong, "w", encoding="utf-8") as f:
    f.write(moi)
EOF

khoa_b64=$(base64 -w0 "$khoa_cong")
cmake -S "$nguon" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_E2E=OFF \
  "-DTRUNG_TAM_MAC_DINH=$goc" "-DKHOA_CONG_KHAI=$khoa_b64" "${them[@]}" >"$lam/cau-hinh.log" ||
  { cat "$lam/cau-hinh.log" >&2; loi "configure failed"; }
cmake --build "$build" --target kv-profiler -j "${KV_JOBS:-2}" >"$lam/build.log" ||
  { tail -50 "$lam/build.log" >&2; loi "build failed"; }
[ -x "$build/Kestrova.app/Contents/MacOS/kv-profiler" ] || loi "the build made no bundle"
if [ -f "$build/ung-dung.json" ]; then
  python3 -c 'import json,sys; sys.exit(json.load(open(sys.argv[1]))["version"] != sys.argv[2])' \
    "$build/ung-dung.json" "$ban" || loi "the built manifest does not say $ban"
fi

tep=Kestrova-$ban.tar.gz
rm -f "$ra/$tep" "$ra/$tep.minisig"
tar -C "$build" --owner=0 --group=0 --numeric-owner -czf "$ra/$tep" Kestrova.app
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
