# Build settings checked before anything is built.
string(REGEX REPLACE "/+$" "" TRUNG_TAM_MAC_DINH "${TRUNG_TAM_MAC_DINH}")
if(KV_PHAT_HANH)
  # A product build must never point at a test server or trust a key made on the build machine.
  if(TRUNG_TAM_MAC_DINH STREQUAL "")
    message(FATAL_ERROR "release build: TRUNG_TAM_MAC_DINH is missing; give the central origin "
                        "with -DTRUNG_TAM_MAC_DINH=https://...")
  endif()
  if(NOT TRUNG_TAM_MAC_DINH MATCHES "^https://[^/]+$")
    message(FATAL_ERROR "release build: TRUNG_TAM_MAC_DINH must be an https:// origin without a path; "
                        "got '${TRUNG_TAM_MAC_DINH}'")
  endif()
  if(KHOA_CONG_KHAI STREQUAL "")
    message(FATAL_ERROR "release build: KHOA_CONG_KHAI is missing; give the release signing key with "
                        "-DKHOA_CONG_KHAI=<base64 of minisign.pub>")
  endif()
  if(EXISTS ${CMAKE_SOURCE_DIR}/.dev-key/minisign.pub)
    execute_process(COMMAND base64 -w0 ${CMAKE_SOURCE_DIR}/.dev-key/minisign.pub OUTPUT_VARIABLE dev_key
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(KHOA_CONG_KHAI STREQUAL dev_key)
      message(FATAL_ERROR "release build: KHOA_CONG_KHAI is the development key; give the release key")
    endif()
  endif()
  if(KV_BAN_THU)
    message(FATAL_ERROR "release build: KV_BAN_THU (test hooks) cannot be on")
  endif()
endif()
if(NOT TRUNG_TAM_MAC_DINH MATCHES "^https://[^/]+$")
  if(NOT TRUNG_TAM_MAC_DINH MATCHES "^http://(127\\.0\\.0\\.1|localhost|\\[::1\\])(:[0-9]+)?$")
    message(FATAL_ERROR "TRUNG_TAM_MAC_DINH must be an https:// origin without a path "
                        "(http:// only for 127.0.0.1, localhost or [::1]); got '${TRUNG_TAM_MAC_DINH}'")
  endif()
endif()

if(KHOA_CONG_KHAI STREQUAL "")
  # Development key: created once beside the sources, secret half never committed.
  set(KV_DEV_KEY_DIR ${CMAKE_SOURCE_DIR}/.dev-key)
  if(NOT EXISTS ${KV_DEV_KEY_DIR}/minisign.pub)
    execute_process(COMMAND ${CMAKE_SOURCE_DIR}/tools/tao-khoa-dev.sh ${KV_DEV_KEY_DIR}
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "could not create the development signing key (is minisign installed?)")
    endif()
  endif()
  file(READ ${KV_DEV_KEY_DIR}/minisign.pub pub)
  execute_process(COMMAND base64 -w0 ${KV_DEV_KEY_DIR}/minisign.pub OUTPUT_VARIABLE KHOA_CONG_KHAI
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
# A minisign key file: comment line, then the key line (42 bytes: "Ed", key id, key).
# Usually 152 base64 characters; fewer when minisign writes a key id with leading zeros short.
execute_process(
  COMMAND sh -c "printf %s \"$1\" | base64 -d 2>/dev/null | sed -n 2p | base64 -d 2>/dev/null | wc -c" _ "${KHOA_CONG_KHAI}"
  OUTPUT_VARIABLE kbytes OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(
  COMMAND sh -c "printf %s \"$1\" | base64 -d 2>/dev/null | head -n 1" _ "${KHOA_CONG_KHAI}"
  OUTPUT_VARIABLE kcomment OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT kbytes EQUAL 42 OR NOT kcomment MATCHES "^untrusted comment:")
  message(FATAL_ERROR "KHOA_CONG_KHAI must be the base64 of a minisign public key file (its two lines)")
endif()
message(STATUS "Central origin: ${TRUNG_TAM_MAC_DINH}")
