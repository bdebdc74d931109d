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
# tools/trung-tam.py --releases OUTDIR serves. For each of the last few versions
# already published in OUTDIR (KV_SO_BAN_VA, default 3) it also writes a patch set
# under OUTDIR/va: a signed manifest that builds this version's bundle from that
# one's, and the objects it names (files patched or sent whole, named by their
# SHA-256), announced in latest.json beside the archive. BASE_URL is the central origin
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

# Patch sets from the previous versions, made from the archives themselves, so that a
# patched bundle is exactly what the archive installs.
so_ban_va=${KV_SO_BAN_VA:-3}
[[ "$so_ban_va" =~ ^[0-9]+$ ]] || loi "KV_SO_BAN_VA must be a number"
mkdir -p "$ra/va"
rm -f "$ra/va/Kestrova-$ban-tu-"*
mapfile -t ban_cu < <(python3 - "$ra" "$ban" "$so_ban_va" <<'EOF3'
import os, re, sys
ra, ban, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
sv = re.compile(r"^(\d+)\.(\d+)\.(\d+)(?:-([0-9A-Za-z.-]+))?(?:\+[0-9A-Za-z.-]+)?$")
def khoa(v):
    m = sv.match(v)
    if not m:
        return None
    truoc = m.group(4)
    phan = () if truoc is None else tuple((0, int(p), "") if p.isdigit() else (1, 0, p) for p in truoc.split("."))
    return (tuple(int(x) for x in m.group(1, 2, 3)), 1 if truoc is None else 0, phan)
k = khoa(ban)
co = []
for ten in os.listdir(ra):
    if ten.startswith("Kestrova-") and ten.endswith(".tar.gz"):
        v = ten[len("Kestrova-"):-len(".tar.gz")]
        kv = khoa(v)
        if kv is not None and kv < k and os.path.isfile(os.path.join(ra, ten + ".minisig")):
            co.append((kv, v))
for _, v in sorted(co, reverse=True)[:n]:
    print(v)
EOF3
)
va_json=$ra/va.json.tmp
echo '{}' >"$va_json"
if ((${#ban_cu[@]})); then
  tam=$(mktemp -d)
  trap 'rm -rf "$tam"' EXIT
  mkdir -p "$tam/moi"
  tar -C "$tam/moi" -xzf "$ra/$tep"
  for cu in "${ban_cu[@]}"; do
    mkdir -p "$tam/cu-$cu"
    tar -C "$tam/cu-$cu" -xzf "$ra/Kestrova-$cu.tar.gz" || loi "cannot unpack Kestrova-$cu.tar.gz"
    tep_va=Kestrova-$ban-tu-$cu.json
    co_dt=$("$cong_cu" patch-set "$tam/cu-$cu/Kestrova.app" "$tam/moi/Kestrova.app" "$cu" "$ban" "$ra/va" \
      "$ra/va/$tep_va") || loi "could not make the patch set from $cu"
    minisign -S -s "$khoa" -m "$ra/va/$tep_va" -t "Kestrova $ban from $cu" >/dev/null </dev/null
    minisign -V -q -p "$khoa_cong" -m "$ra/va/$tep_va" >/dev/null || loi "the patch set's signature does not verify"
    python3 - "$va_json" "$cu" "$goc/tai/va/$tep_va" "$ra/va/$tep_va" "$co_dt" <<'EOF4'
import json, os, sys
duong, cu, url, tep, co_dt = sys.argv[1:]
with open(duong, encoding="utf-8") as f:
    va = json.load(f)
with open(tep + ".minisig", encoding="utf-8") as f:
    chu_ky = f.read()
va[cu] = {"url": url, "signature": chu_ky, "size": os.path.getsize(tep) + int(co_dt)}
with open(duong, "w", encoding="utf-8") as f:
    json.dump(va, f)
EOF4
    rm -rf "$tam/cu-$cu"
    echo "phat-hanh: patch set from $cu: $(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]]["size"])' "$va_json" "$cu") bytes"
  done
fi

nen_tang=linux-$(uname -m)
python3 - "$ra" "$tep" "$ban" "$goc" "$nen_tang" "$va_json" <<'EOF'
import datetime, json, os, sys
ra, tep, ban, goc, nen_tang, va_json = sys.argv[1:]
with open(va_json, encoding="utf-8") as f:
    va = json.load(f)
os.remove(va_json)
with open(os.path.join(ra, tep + ".minisig"), encoding="utf-8") as f:
    chu_ky = f.read()
tra_loi = {
    "version": ban,
    "notes": "Kestrova " + ban,
    "pub_date": datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0).isoformat().replace("+00:00", "Z"),
    "platforms": {nen_tang: {"url": goc + "/tai/" + tep, "signature": chu_ky}},
}
if va:
    # Keyed by the installed version; the endpoint hands each client only its own.
    tra_loi["platforms"][nen_tang]["patches"] = va
tam = os.path.join(ra, "latest.json.tmp")
with open(tam, "w", encoding="utf-8") as f:
    json.dump(tra_loi, f, indent=2, ensure_ascii=False)
    f.write("\n")
os.replace(tam, os.path.join(ra, "latest.json"))
EOF
echo "phat-hanh: $ra/$tep ($(du -h "$ra/$tep" | cut -f1)), $ra/latest.json for $nen_tang"
