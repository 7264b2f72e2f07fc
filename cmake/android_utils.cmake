# RefBase, sp/wp, status_t values and the sysprop-change callbacks from
# Debian's android-libutils-dev: headers under /usr/include/android, the
# library in the multiarch "android" folder. Imported as android_utils with a
# run path; its include folder is a system one, so the platform layer's own
# log/, android/ and cutils/ headers (earlier on the include path) win over the
# ones the package brings along.
include_guard(GLOBAL)

set(ANDROID_UTILS_LIB_DIR "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android")
find_library(ANDROID_UTILS_LIBRARY NAMES utils PATHS "${ANDROID_UTILS_LIB_DIR}" NO_DEFAULT_PATH)
find_path(ANDROID_UTILS_INCLUDE_DIR NAMES utils/RefBase.h PATHS /usr/include/android NO_DEFAULT_PATH)
if(NOT ANDROID_UTILS_LIBRARY OR NOT ANDROID_UTILS_INCLUDE_DIR)
  message(FATAL_ERROR "libutils not found: install android-libutils-dev (scripts/setup.sh does)")
endif()

add_library(android_utils SHARED IMPORTED GLOBAL)
set_target_properties(android_utils PROPERTIES
  IMPORTED_LOCATION "${ANDROID_UTILS_LIBRARY}"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${ANDROID_UTILS_INCLUDE_DIR}"
  INTERFACE_INCLUDE_DIRECTORIES "${ANDROID_UTILS_INCLUDE_DIR}"
  INTERFACE_LINK_OPTIONS "LINKER:-rpath,${ANDROID_UTILS_LIB_DIR}")
