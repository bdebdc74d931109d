#!/usr/bin/env bash
# Creates the development minisign key pair (no password) in the given directory.
set -euo pipefail
dir=${1:?directory}
mkdir -p "$dir"
chmod 700 "$dir"
[ -f "$dir/minisign.pub" ] && exit 0
minisign -G -W -f -p "$dir/minisign.pub" -s "$dir/minisign.key" >/dev/null
