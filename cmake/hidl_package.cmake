# hidl_package(TARGET PACKAGE NAME@VERSION [LINKS target...])
# Turns a package's rows of hal_interfaces/method_table.txt into its shared
# library, named after the package (no "lib" prefix). The generator runs at
# build time and writes into the build tree; nothing it writes is checked in.
# So far it generates the package's types and their parcel functions.
set(HIDLGEN ${PROJECT_SOURCE_DIR}/hal_interfaces/supplicant/pattern/hidlgen.py)
set(HIDL_METHOD_TABLE ${PROJECT_SOURCE_DIR}/hal_interfaces/method_table.txt)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(hidl_package target)
  cmake_parse_arguments(H "" "PACKAGE" "LINKS" ${ARGN})
  string(REPLACE "@" ";" parts ${H_PACKAGE})
  list(GET parts 0 name)
  list(GET parts 1 version)
  string(REPLACE "." "/" folder ${name})
  set(gen ${CMAKE_BINARY_DIR}/hidl_gen)
  set(out ${gen}/${folder}/${version})
  add_custom_command(
    OUTPUT ${out}/types.h ${out}/types.cpp
    COMMAND ${Python3_EXECUTABLE} ${HIDLGEN} types ${HIDL_METHOD_TABLE} ${H_PACKAGE} ${gen}
    DEPENDS ${HIDLGEN} ${HIDL_METHOD_TABLE}
    COMMENT "Generating the types of ${H_PACKAGE}"
    VERBATIM)
  add_library(${target} SHARED ${out}/types.cpp ${out}/types.h)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${H_PACKAGE} PREFIX "")
  target_include_directories(${target} PUBLIC ${gen})
  target_link_libraries(${target} PUBLIC platform_hidl ${H_LINKS})
endfunction()
