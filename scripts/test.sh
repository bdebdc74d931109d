#!/usr/bin/env bash
# Installs what is needed, builds a test build, and runs every test (unit, page, end to end).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
# A port of its own, so a running demo on the default port does not collide.
cmake -S . -B build-test -G Ninja -DKV_BAN_THU=ON -DKV_E2E=ON -DTRUNG_TAM_MAC_DINH=http://127.0.0.1:47931
cmake --build build-test -j"$(nproc)"
ctest --test-dir build-test --output-on-failure --timeout 600 "$@"
