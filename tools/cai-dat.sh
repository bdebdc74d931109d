#!/usr/bin/env bash
# Installs Kestrova for the current user, or removes it again.
#
#   tools/cai-dat.sh SOURCE              install: SOURCE is a built bundle (build/Kestrova.app)
#                                        or a release archive (Kestrova-VERSION.tar.gz)
#   tools/cai-dat.sh --tai-cho BUNDLE    register BUNDLE where it is (development), no copy
#   tools/cai-dat.sh --go [--xoa-du-lieu]
#                                        uninstall what install wrote, and the start-at-login
#                                        entry the application wrote; the user's data stays
#                                        unless --xoa-du-lieu is given
#
# The bundle goes under the user's data directory, where the self-updater can replace it
# without privileges. Identifier, name, executable and URL schemes come from the bundle's
# Info.plist. Every file written is recorded, and uninstall removes exactly those.
set -euo pipefail

loi() { echo "cai-dat: $*" >&2; exit 1; }

du_lieu_home=${XDG_DATA_HOME:-${HOME:?no HOME}/.local/share}
cau_hinh_home=${XDG_CONFIG_HOME:-$HOME/.config}
command -v python3 >/dev/null || loi "python3 is needed to read the bundle's Info.plist"

# Key fields of a bundle's Info.plist, one per line: identifier, name, executable, schemes.
doc_plist() {
  python3 - "$1/Contents/Info.plist" <<'PY'
import plistlib, sys
try:
    with open(sys.argv[1], "rb") as f:
        p = plistlib.load(f)
except (OSError, plistlib.InvalidFileException, ValueError) as e:
    sys.exit("cai-dat: cannot read %s: %s" % (sys.argv[1], e))
schemes = [s for t in p.get("CFBundleURLTypes", []) for s in t.get("CFBundleURLSchemes", [])]
ident, exe = p.get("CFBundleIdentifier", ""), p.get("CFBundleExecutable", "")
if not ident or "/" in ident or ident.startswith(".") or not exe or "/" in exe:
    sys.exit("cai-dat: the bundle's Info.plist lacks a usable identifier or executable")
print(ident)
print(p.get("CFBundleDisplayName") or p.get("CFBundleName") or ident)
print(exe)
print(" ".join(schemes))
PY
}

# mkdir -p that records every directory it creates, so uninstall can remove them again.
tao_thu_muc() {
  local d=$1 moi=()
  while [ ! -d "$d" ]; do
    moi=("$d" "${moi[@]}")
    d=$(dirname "$d")
  done
  for d in "${moi[@]}"; do
    mkdir "$d"
    printf 'thu-muc-tao\t%s\n' "$d" >>"$so_ghi"
  done
}

go() {
  local xoa_du_lieu=$1 giu_tu_khoi_dong=${2:-0} so_ghi="" id="" n=0 tao=() cache=()
  for f in "$du_lieu_home"/*-app/cai-dat.list; do
    [ -f "$f" ] || continue
    so_ghi=$f
    n=$((n + 1))
  done
  [ "$n" -le 1 ] || loi "more than one installation record under $du_lieu_home"
  [ -n "$so_ghi" ] || loi "nothing is installed here (no record under $du_lieu_home/*-app)"
  while IFS=$'\t' read -r loai duong; do
    case $loai in
      id) id=$duong ;;
      tep) rm -f -- "$duong" ;;
      cache-tao) cache+=("$duong") ;;
      thu-muc-tao) tao=("$duong" "${tao[@]}") ;;
      mime)
        # Only our own line; the file goes when install created it and nothing else is left.
        if [ -f "$cau_hinh_home/mimeapps.list" ]; then
          python3 - "$cau_hinh_home/mimeapps.list" "$duong" <<'PY'
import sys
path, line = sys.argv[1], sys.argv[2]
with open(path) as f:
    rows = [r for r in f.read().splitlines() if r.strip() != line]
if all(not r.strip() or r.strip().startswith("[") for r in rows):
    rows = []
with open(path, "w") as f:
    f.write("\n".join(rows) + ("\n" if rows else ""))
PY
          [ -s "$cau_hinh_home/mimeapps.list" ] || rm -f "$cau_hinh_home/mimeapps.list"
        fi
        ;;
    esac
  done <"$so_ghi"
  rm -rf -- "$(dirname "$so_ghi")"
  # The application's own start-at-login entry names the program just removed. A reinstall
  # puts the program back at the same path, and keeps it.
  if [ -n "$id" ] && [ "$giu_tu_khoi_dong" = 0 ]; then
    rm -f -- "$cau_hinh_home/autostart/$id.desktop"
    rmdir -- "$cau_hinh_home/autostart" 2>/dev/null || true
  fi
  lam_moi
  # Caches the desktop keeps, when this install brought them, and the directories it made.
  for f in "${cache[@]}"; do rm -f -- "$f"; done
  for d in "${tao[@]}"; do rmdir -- "$d" 2>/dev/null || true; done
  if [ "$xoa_du_lieu" = 1 ] && [ -n "$id" ]; then
    rm -rf -- "${du_lieu_home:?}/$id"
    echo "cai-dat: removed, with the data in $du_lieu_home/$id"
  else
    echo "cai-dat: removed; the data in $du_lieu_home/$id is kept"
  fi
}

lam_moi() {
  command -v update-desktop-database >/dev/null && update-desktop-database "$du_lieu_home/applications" 2>/dev/null || true
  command -v gtk-update-icon-cache >/dev/null &&
    gtk-update-icon-cache -q -t "$du_lieu_home/icons/hicolor" 2>/dev/null || true
}

che_do=cai
xoa_du_lieu=0
case ${1:-} in
  --go) che_do=go; shift; [ "${1:-}" = "--xoa-du-lieu" ] && xoa_du_lieu=1 ;;
  --tai-cho) che_do=tai-cho; shift ;;
  "" | -h | --help) sed -n 2,13p "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
if [ "$che_do" = go ]; then
  go "$xoa_du_lieu"
  exit 0
fi

nguon=${1:?SOURCE}
tam=$(mktemp -d)
trap 'rm -rf "$tam"' EXIT
if [ -f "$nguon" ]; then
  [ "$che_do" = cai ] || loi "--tai-cho needs a bundle directory"
  tar -C "$tam" -xzf "$nguon" || loi "$nguon is not a release archive"
  goi_moi=$(find "$tam" -mindepth 1 -maxdepth 1 -name '*.app' -type d | head -n 1)
  [ -n "$goi_moi" ] || loi "$nguon holds no application bundle"
elif [ -d "$nguon" ]; then
  goi_moi=$(cd "$nguon" && pwd)
else
  loi "no bundle or archive at $nguon"
fi
{ read -r id; read -r ten; read -r exe; read -r cac_scheme; } < <(doc_plist "$goi_moi") || exit 1
[ -x "$goi_moi/Contents/MacOS/$exe" ] || loi "the bundle has no executable Contents/MacOS/$exe"

noi=$du_lieu_home/$id-app
[ -f "$noi/cai-dat.list" ] && go 0 1 >/dev/null
so_ghi=$(mktemp)
printf 'id\t%s\n' "$id" >"$so_ghi"
tao_thu_muc "$noi"
for c in "$du_lieu_home/applications/mimeinfo.cache" "$du_lieu_home/icons/hicolor/icon-theme.cache" \
  "$cau_hinh_home/mimeapps.list"; do
  [ -e "$c" ] || printf 'cache-tao\t%s\n' "$c" >>"$so_ghi"
done

if [ "$che_do" = cai ]; then
  goi=$noi/$(basename "$goi_moi")
  cp -a "$goi_moi" "$noi/.moi.app"
  mv "$noi/.moi.app" "$goi"
else
  goi=$goi_moi
fi

# Icons in the usual sizes, from the bundle's PNG.
png=$goi/Contents/Resources/icon.png
if [ -f "$png" ]; then
  for kt in 16 24 32 48 64 128 256 512; do
    dich=$du_lieu_home/icons/hicolor/${kt}x${kt}/apps
    tao_thu_muc "$dich"
    if command -v convert >/dev/null; then
      convert "$png" -resize "${kt}x${kt}" "$dich/$id.png"
    elif [ "$kt" = 512 ]; then
      cp "$png" "$dich/$id.png"
    else
      continue
    fi
    printf 'tep\t%s\n' "$dich/$id.png" >>"$so_ghi"
  done
fi

mime=""
for s in $cac_scheme; do mime+="x-scheme-handler/$s;"; done
tao_thu_muc "$du_lieu_home/applications"
# Quoted only when it must be: simple launchers (xdg-open's own) do not undo the quotes.
lenh_chay=$goi/Contents/MacOS/$exe
[[ $lenh_chay =~ ^[A-Za-z0-9_./+-]+$ ]] || lenh_chay="\"${lenh_chay//\\/\\\\}\""
loi_vao=$du_lieu_home/applications/$id.desktop
cat >"$loi_vao" <<DESKTOP
[Desktop Entry]
Type=Application
Name=$ten
Exec=$lenh_chay %u
Icon=$id
Terminal=false
Categories=Network;
StartupWMClass=$exe
MimeType=$mime
DESKTOP
printf 'tep\t%s\n' "$loi_vao" >>"$so_ghi"

tao_thu_muc "$cau_hinh_home"
for s in $cac_scheme; do
  printf 'mime\t%s\n' "x-scheme-handler/$s=$id.desktop" >>"$so_ghi"
done
mv "$so_ghi" "$noi/cai-dat.list"
so_ghi=$noi/cai-dat.list
for s in $cac_scheme; do
  if command -v xdg-mime >/dev/null; then
    xdg-mime default "$id.desktop" "x-scheme-handler/$s" 2>/dev/null ||
      echo "cai-dat: could not make $id.desktop the handler of $s:// links" >&2
  fi
done
lam_moi
echo "cai-dat: $ten is installed at $goi"
