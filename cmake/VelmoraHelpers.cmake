# Small helpers that keep every folder's CMakeLists.txt a few lines long.

# Adds a folder of the layout once it holds a CMakeLists.txt.
function(velmora_add_subdirectory dir)
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
    add_subdirectory("${dir}")
  endif()
endfunction()

# Ninja reruns moc only for the files it saw last time, so a header added to a target in an
# existing build tree would never be moc'ed: when the target's file list changes, make moc run again.
function(velmora_refresh_automoc target)
  get_target_property(sources ${target} SOURCES)
  string(SHA1 list_hash "${sources}")
  set(list_stamp "${CMAKE_CURRENT_BINARY_DIR}/${target}_sources.sha1")
  set(old_hash "")
  if(EXISTS "${list_stamp}")
    file(READ "${list_stamp}" old_hash)
  endif()
  if(NOT old_hash STREQUAL list_hash)
    file(REMOVE "${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/timestamp")
    file(WRITE "${list_stamp}" "${list_hash}")
  endif()
endfunction()

# Flags every target of ours shares: warnings, sanitizers, the repository as include root.
function(velmora_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  set_target_properties(${target} PROPERTIES AUTOMOC ON)
  velmora_refresh_automoc(${target})
endfunction()

# velmora_add_library(Name SOURCES ... DEPS ... [OPTIONAL_DEPS ...] [HEADER_ONLY])
# DEPS are linked publicly. OPTIONAL_DEPS are linked when a target of that name exists at
# generation time, so folders that several people fill can list what they will need.
function(velmora_add_library name)
  cmake_parse_arguments(ARG "HEADER_ONLY" "" "SOURCES;DEPS;OPTIONAL_DEPS" ${ARGN})
  if(ARG_HEADER_ONLY)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    if(ARG_SOURCES)
      target_sources(${name} INTERFACE ${ARG_SOURCES})
    endif()
    return()
  endif()
  # The test build links the program's libraries as shared objects: some 190 test programs each
  # holding a sanitized copy of most of the program took about 10 GB and much of the link time. What
  # only tests link stays static, so that GoogleTest is linked once into each program.
  set(type STATIC)
  set(tests_dir "${PROJECT_SOURCE_DIR}/tests")
  cmake_path(IS_PREFIX tests_dir "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE in_tests)
  if(VELMORA_SHARED_LIBS AND NOT in_tests)
    set(type SHARED)
  endif()
  add_library(${name} ${type} ${ARG_SOURCES})
  velmora_target_defaults(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  foreach(dep IN LISTS ARG_OPTIONAL_DEPS)
    target_link_libraries(${name} PUBLIC "$<TARGET_NAME_IF_EXISTS:${dep}>")
  endforeach()
endfunction()

# velmora_add_glob_library(Name DEPS ... [OPTIONAL_DEPS ...]): every .cpp/.h of the folder.
function(velmora_add_glob_library name)
  file(GLOB sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
  velmora_add_library(${name} SOURCES ${sources} ${ARGN})
endfunction()

# velmora_add_test(Name SOURCES ... DEPS ... [ENVIRONMENT k=v ...] [TIMEOUT s] [LABELS ...]
#                  [PARTS part filter ...])
# One executable, one CTest entry; GoogleTest with a QApplication main (offscreen by default).
# PARTS splits a long program into CTest entries that run in parallel: Name.part runs the tests of its
# GoogleTest filter (positive patterns only), and Name.Others every test that no part names.
function(velmora_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;ENVIRONMENT;LABELS;PARTS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  velmora_target_defaults(${name})
  target_link_libraries(${name} PRIVATE VelmoraTestSupport ${ARG_DEPS})
  set(tests ${name})
  if(ARG_PARTS)
    set(tests "")
    set(named "")
    list(LENGTH ARG_PARTS count)
    math(EXPR last "${count} - 1")
    foreach(i RANGE 0 ${last} 2)
      math(EXPR f "${i} + 1")
      list(GET ARG_PARTS ${i} part)
      list(GET ARG_PARTS ${f} filter)
      add_test(NAME ${name}.${part} COMMAND ${name} --gtest_filter=${filter})
      list(APPEND tests ${name}.${part})
      string(APPEND named ":${filter}")
    endforeach()
    string(SUBSTRING "${named}" 1 -1 named)
    add_test(NAME ${name}.Others COMMAND ${name} --gtest_filter=-${named})
    list(APPEND tests ${name}.Others)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # Caches written by shared objects (typeset formulas, catalogues) stay in the build folder, never in
  # the user's own; tests that need a clean home make one with TempHome.
  set(env QT_QPA_PLATFORM=offscreen XDG_CACHE_HOME=${PROJECT_BINARY_DIR}/test-cache ${VELMORA_SANITIZER_ENV}
      ${ARG_ENVIRONMENT})
  set_tests_properties(${tests} PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${env}")
  if(ARG_LABELS)
    set_tests_properties(${tests} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# velmora_add_bench(Name SOURCES ... DEPS ...): target bench-Name.
function(velmora_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench-${name} ${ARG_SOURCES})
  velmora_target_defaults(bench-${name})
  target_link_libraries(bench-${name} PRIVATE ${ARG_DEPS})
endfunction()

# Where the build tree keeps the plugins, as an installation keeps them in lib/velmora beside bin/.
set(VELMORA_PLUGIN_BUILD_DIR "${PROJECT_BINARY_DIR}/lib/velmora")

# velmora_add_plugin(Name FILE stem SOURCES ... DEPS ...): a Qt plugin the program loads on first use
# (foundation::Plugins), built as <stem>.so into the plugin folder. It carries its heavy library with
# it and links none of our own libraries, whose state would otherwise exist twice. The library that
# loads it adds it to its dependencies, so that every program linking that library has it built.
function(velmora_add_plugin name)
  cmake_parse_arguments(ARG "" "FILE" "SOURCES;DEPS" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  velmora_target_defaults(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${ARG_FILE}
    LIBRARY_OUTPUT_DIRECTORY ${VELMORA_PLUGIN_BUILD_DIR})
endfunction()
