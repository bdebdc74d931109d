#!/usr/bin/env bash
# Installs what is needed, builds a test build, and runs every test (unit, page, end to end).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
# A port of its own, so a running demo on the default port does not collide.
cmake --preset test
cmake --build build-test -j"$(nproc)"
ctest --test-dir build-test --output-on-failure --timeout 600 "$@"
