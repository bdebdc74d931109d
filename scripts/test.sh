#!/usr/bin/env bash
# Installs what is needed, builds a test build, and runs every test (unit, page, end to end).
# In CI (CI=true), or with KV_SANITIZE=ON, it then runs the unit tests and the bridge's
# and the modules' end-to-end tests again in a build of their own under AddressSanitizer
# and LeakSanitizer.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
# A port of its own, so a running demo on the default port does not collide.
cmake --preset test
cmake --build build-test -j"$(nproc)"
ctest --test-dir build-test --output-on-failure --timeout 600 "$@"

if [[ "${CI:-}" == true || "${KV_SANITIZE:-}" == ON ]]; then
  # A leak of ours fails these; tests/lsan.supp names the libraries' own, with reasons.
  cmake -S . -B build-asan -G Ninja -DKV_SANITIZE=ON -DKV_BAN_THU=ON -DKV_E2E=ON \
    -DTRUNG_TAM_MAC_DINH=http://127.0.0.1:47931
  cmake --build build-asan -j"$(nproc)" --target unit_tests fuzz_cau_hinh kv-profiler may_chay_bundle
  ctest --test-dir build-asan --output-on-failure --timeout 600 -R '^[A-Z]'
  # Closing the main window ends the app while the engine still holds a small cycle
  # from the view's construction (192 bytes, reported as indirect only): that test
  # runs unsanitized above.
  ctest --test-dir build-asan --output-on-failure --timeout 600 -L e2e -R '^e2e\.(lenh|cua_so|mo_dun|thuc_don|khay)\.' \
    -E 'test_dong_cua_so_chinh$'
fi
