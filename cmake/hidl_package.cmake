# hidl_package(TARGET PACKAGE NAME@VERSION [INTERFACES] [LINKS target...])
# Turns a package's rows of hal_interfaces/method_table.txt into its shared
# library, named after the package (no "lib" prefix). The generator runs at
# build time and writes into the build tree; nothing it writes is checked in.
# It generates the package's types and their parcel functions and, with
# INTERFACES, its interfaces (interface classes, proxies, stubs, wrappers).
set(HIDLGEN ${PROJECT_SOURCE_DIR}/hal_interfaces/generator/hidlgen.py)
# The generator's modules: a change to any makes the packages again.
set(HIDLGEN_MODULES ${HIDLGEN}
  ${PROJECT_SOURCE_DIR}/hal_interfaces/generator/table.py
  ${PROJECT_SOURCE_DIR}/hal_interfaces/generator/types_writer.py
  ${PROJECT_SOURCE_DIR}/hal_interfaces/generator/interfaces.py)
set(HIDL_METHOD_TABLE ${PROJECT_SOURCE_DIR}/hal_interfaces/method_table.txt)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(hidl_package target)
  cmake_parse_arguments(H "INTERFACES" "PACKAGE" "LINKS" ${ARGN})
  string(REPLACE "@" ";" parts ${H_PACKAGE})
  list(GET parts 0 name)
  list(GET parts 1 version)
  string(REPLACE "." "/" folder ${name})
  set(gen ${CMAKE_BINARY_DIR}/hidl_gen)
  set(out ${gen}/${folder}/${version})
  set(outputs ${out}/types.h ${out}/types.cpp)
  # The generator makes the package's folders beneath the one it is given,
  # never that one.
  set(commands COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
    COMMAND ${Python3_EXECUTABLE} ${HIDLGEN} types ${HIDL_METHOD_TABLE} ${H_PACKAGE} ${gen})
  if(H_INTERFACES)
    list(APPEND outputs ${out}/interfaces.cpp)
    list(APPEND commands
      COMMAND ${Python3_EXECUTABLE} ${HIDLGEN} interfaces ${HIDL_METHOD_TABLE} ${H_PACKAGE} ${gen})
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    ${commands}
    DEPENDS ${HIDLGEN_MODULES} ${HIDL_METHOD_TABLE}
    COMMENT "Generating ${H_PACKAGE}"
    VERBATIM)
  add_library(${target} SHARED ${outputs})
  # Only the package's own names are exported; -fno-gnu-unique keeps the
  # library unloadable, so dlclose runs its static destructors.
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${H_PACKAGE} PREFIX ""
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
  target_include_directories(${target} PUBLIC ${gen})
  target_link_libraries(${target} PUBLIC platform_hidl ${H_LINKS})
endfunction()

# hidl_unmodelled(TARGET PACKAGE NAME@VERSION)
# Test support: gives TARGET the generated servers of a package that answer
# every method as unmodelled (<folder>/unmodelled.h, in the calling folder's
# build tree). Call it from the folder that defines TARGET.
function(hidl_unmodelled target)
  cmake_parse_arguments(H "" "PACKAGE" "" ${ARGN})
  string(REPLACE "@" ";" parts ${H_PACKAGE})
  list(GET parts 0 name)
  list(GET parts 1 version)
  string(REPLACE "." "/" folder ${name})
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/unmodelled_gen)
  set(header ${gen}/${folder}/${version}/unmodelled.h)
  # One rule per folder and package, however many targets use it.
  get_property(done DIRECTORY PROPERTY HIDL_UNMODELLED_${H_PACKAGE})
  if(NOT done)
    set_property(DIRECTORY PROPERTY HIDL_UNMODELLED_${H_PACKAGE} ON)
    add_custom_command(
      OUTPUT ${header}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
      COMMAND ${Python3_EXECUTABLE} ${HIDLGEN} unmodelled ${HIDL_METHOD_TABLE} ${H_PACKAGE} ${gen}
      DEPENDS ${HIDLGEN_MODULES} ${HIDL_METHOD_TABLE}
      COMMENT "Generating the unmodelled servers of ${H_PACKAGE}"
      VERBATIM)
  endif()
  target_sources(${target} PRIVATE ${header})
  target_include_directories(${target} PRIVATE ${gen})
endfunction()
