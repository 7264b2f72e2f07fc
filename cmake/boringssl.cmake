# BoringSSL from Debian's android-libboringssl-dev: headers under
# /usr/include/android, libraries in the multiarch "android" folder. Only its
# libcrypto is linked, with a run path, as the imported target boringssl_crypto.
include_guard(GLOBAL)

set(BORINGSSL_LIB_DIR "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android")
find_library(BORINGSSL_CRYPTO_LIBRARY NAMES crypto PATHS "${BORINGSSL_LIB_DIR}" NO_DEFAULT_PATH)
find_path(BORINGSSL_INCLUDE_DIR NAMES openssl/is_boringssl.h PATHS /usr/include/android NO_DEFAULT_PATH)
if(NOT BORINGSSL_CRYPTO_LIBRARY OR NOT BORINGSSL_INCLUDE_DIR)
  message(FATAL_ERROR "BoringSSL not found: install android-libboringssl-dev (scripts/setup.sh does)")
endif()

add_library(boringssl_crypto SHARED IMPORTED GLOBAL)
set_target_properties(boringssl_crypto PROPERTIES
  IMPORTED_LOCATION "${BORINGSSL_CRYPTO_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${BORINGSSL_INCLUDE_DIR}"
  INTERFACE_LINK_OPTIONS "LINKER:-rpath,${BORINGSSL_LIB_DIR}")
