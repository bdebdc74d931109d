# Build settings checked before anything is built.
string(REGEX REPLACE "/+$" "" TRUNG_TAM_MAC_DINH "${TRUNG_TAM_MAC_DINH}")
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
string(LENGTH "${KHOA_CONG_KHAI}" klen)
if(NOT klen EQUAL 152)
  message(FATAL_ERROR "KHOA_CONG_KHAI must be the 152-character base64 of a minisign public key file")
endif()
message(STATUS "Central origin: ${TRUNG_TAM_MAC_DINH}")
