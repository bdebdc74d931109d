# AddressSanitizer + LeakSanitizer for everything built here. Every executable
# links the defaults below, so the leak suppressions (tests/lsan.supp) apply
# wherever it runs: ctest, the end-to-end harness, by hand.
add_compile_options(-fsanitize=address -fno-omit-frame-pointer)
add_link_options(-fsanitize=address)

add_library(kv_sanitize_defaults OBJECT ${CMAKE_SOURCE_DIR}/cmake/sanitize_defaults.cpp)
target_compile_definitions(kv_sanitize_defaults PRIVATE KV_LSAN_SUPP="${CMAKE_SOURCE_DIR}/tests/lsan.supp")
target_compile_options(kv_sanitize_defaults PRIVATE ${KV_WARN})
link_libraries(kv_sanitize_defaults)

# GLib 2.74 hands out GObjects from its slice allocator, whose magazines keep
# them reachable: plain malloc lets a leaked object show up as a leak.
set(KV_SANITIZE_ENV G_SLICE=always-malloc)
