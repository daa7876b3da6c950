# Helpers shared by every folder's CMakeLists.

include(GNUInstallDirs)

function(orvik_find_deps)
  find_package(Threads REQUIRED)
  find_package(OpenSSL 3 REQUIRED)
  find_package(ZLIB REQUIRED)
  find_package(BZip2 REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(TIRPC REQUIRED IMPORTED_TARGET GLOBAL libtirpc)
  pkg_check_modules(PCRE REQUIRED IMPORTED_TARGET GLOBAL libpcre)
  pkg_check_modules(TOMCRYPT REQUIRED IMPORTED_TARGET GLOBAL libtomcrypt)
endfunction()

# orvik_module(NAME DIR [LIBS ...]): a static library of every .c/.cc/.cpp
# found under DIR (recursively, skipping a "win" sub-folder), including the
# project root so that headers are included by their path from it.
function(orvik_module name dir)
  cmake_parse_arguments(M "" "" "LIBS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${dir}/*.c ${dir}/*.cc ${dir}/*.cpp)
  foreach(ex ${M_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  if(NOT srcs)
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cc)
    file(WRITE ${stub} "// no sources yet\n")
    set(srcs ${stub})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${M_LIBS})
  if(ORVIK_SANITIZER)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# Test code needs no optimisation and no full debug information (line
# tables serve failure reports and sanitizer traces): at -O0 it compiles in
# 40% less time than at -O1, and the work the tests time is the library's,
# which keeps its own flags.
set(ORVIK_TEST_OPTIMISE -O0 -g1)
# UndefinedBehaviorSanitizer's checks double the compile time of test code
# and there guard the tests' own arithmetic: the library keeps them.
if(ORVIK_SANITIZER STREQUAL "address")
  list(APPEND ORVIK_TEST_OPTIMISE -fno-sanitize=undefined)
endif()

# The tests are some 270 executables: lld links them in about half the time
# of the default linker, where it is installed.  The deliverables keep the
# default one.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld ORVIK_HAVE_LLD)

# Parsing GoogleTest and the standard headers is a large share of each test
# file's compile time: one precompiled header serves every test target.
# Test targets must keep the flags and definitions this target has.
function(orvik_test_pch)
  if(TARGET orvik_test_pch)
    return()
  endif()
  find_package(GTest REQUIRED)
  set(src ${CMAKE_BINARY_DIR}/orvik_test_pch.cc)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// holds the tests' precompiled header\n")
  endif()
  add_library(orvik_test_pch STATIC ${src})
  orvik_test_code(orvik_test_pch)
  target_link_libraries(orvik_test_pch PRIVATE GTest::gtest)
  target_compile_options(orvik_test_pch PRIVATE ${ORVIK_TEST_OPTIMISE})
  target_precompile_headers(orvik_test_pch PRIVATE
    <gtest/gtest.h> <algorithm> <atomic> <cstdint> <cstdio> <cstdlib> <cstring>
    <functional> <map> <memory> <mutex> <random> <set> <sstream> <string>
    <thread> <vector>)
  if(ORVIK_SANITIZER)
    set_target_properties(orvik_test_pch PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# Test code is compiled the one way the header was: the compiler's default
# position-independence (no -fPIC for helper libraries, no -fPIE for
# executables), so the precompiled header is valid for all of it.
function(orvik_test_code target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  orvik_test_definitions(${target})
endfunction()

function(orvik_test_definitions target)
  target_compile_definitions(${target} PRIVATE ORVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                             ORVIK_BUILD_DIR_DEFAULT="${PROJECT_BINARY_DIR}")
endfunction()

# ORVIK_TESTS_ONCE (the CI script sets it): a normal build leaves out the
# tests the ASan build also runs, so each test runs once, in the strictest
# build that takes it. ORVIK_NORMAL_TOO names tests with cases that only a
# build without sanitizers runs.
option(ORVIK_TESTS_ONCE "normal build without the tests the ASan build runs" OFF)
set(ORVIK_NORMAL_TOO lib_quillon_c_rs_wrap_test vuridodid_bp_index_pages_test)

# orvik_gtest(NAME SOURCES ... [LIBS ...] [LABELS ...] [SANITIZE address|thread]
#             [TIMEOUT s] [NO_MAIN])
# A GoogleTest executable whose cases are discovered when the tests run.
# In a sanitizer build only tests that name that sanitizer are added.
function(orvik_gtest name)
  cmake_parse_arguments(G "NO_MAIN" "TIMEOUT" "SOURCES;LIBS;LABELS;SANITIZE" ${ARGN})
  if(ORVIK_SANITIZER AND NOT ORVIK_SANITIZER IN_LIST G_SANITIZE)
    return()
  endif()
  if(NOT ORVIK_SANITIZER AND ORVIK_TESTS_ONCE AND "address" IN_LIST G_SANITIZE
     AND NOT name IN_LIST ORVIK_NORMAL_TOO)
    return()
  endif()
  if(NOT G_TIMEOUT)
    set(G_TIMEOUT 300)
  endif()
  find_package(GTest REQUIRED)
  # Shared test helpers (*_test_util.cc) are compiled once per build into a
  # library of their own rather than into every executable that lists them.
  orvik_test_pch()
  set(sources "")
  set(utils "")
  foreach(src ${G_SOURCES})
    if(src MATCHES "_test_util\\.cc$")
      get_filename_component(util ${src} NAME_WE)
      get_filename_component(util_dir ${src} DIRECTORY)
      get_filename_component(util_folder ${util_dir} NAME)
      set(util orvik_${util_folder}_${util})
      if(NOT TARGET ${util})
        add_library(${util} STATIC ${src})
        target_include_directories(${util} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
        target_link_libraries(${util} PUBLIC ${G_LIBS} GTest::gtest Threads::Threads)
        target_compile_options(${util} PRIVATE ${ORVIK_TEST_OPTIMISE})
        orvik_test_code(${util})
        target_precompile_headers(${util} REUSE_FROM orvik_test_pch)
      endif()
      list(APPEND utils ${util})
    else()
      list(APPEND sources ${src})
    endif()
  endforeach()
  add_executable(${name} ${sources})
  if(ORVIK_HAVE_LLD)
    target_link_options(${name} PRIVATE -fuse-ld=lld)
  endif()
  target_link_libraries(${name} PRIVATE ${utils})
  target_compile_options(${name} PRIVATE ${ORVIK_TEST_OPTIMISE})
  target_precompile_headers(${name} REUSE_FROM orvik_test_pch)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  if(G_NO_MAIN)
    target_link_libraries(${name} PRIVATE ${G_LIBS} GTest::gtest Threads::Threads)
  else()
    target_link_libraries(${name} PRIVATE ${G_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  endif()
  # Every test carries the names of the folders it sits in (below tests/)
  # as labels, so a moved test keeps labels that say what it is.
  set(labels ${ORVIK_FOLDER_LABELS} ${G_LABELS})
  list(REMOVE_DUPLICATES labels)
  if(ORVIK_SANITIZER)
    list(APPEND labels ${ORVIK_SANITIZER})
  endif()
  # gtest_discover_tests flattens list-valued properties, so each property
  # gets one value: labels are joined with commas (ctest -L takes a regex)
  # and the build folder is the only variable.
  string(REPLACE ";" "," labels "${labels}")
  set(props TIMEOUT ${G_TIMEOUT} ENVIRONMENT "ORVIK_BUILD_DIR=${PROJECT_BINARY_DIR}")
  if(labels)
    list(APPEND props LABELS "${labels}")
  endif()
  orvik_test_code(${name})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${props})
endfunction()

# orvik_folder_tests(DIR LIBS ...): one executable per *_test.cc under DIR,
# in DIR itself or any folder below it, named <DIR's name>_<file name>.
# A folder's tests.cmake sets what its tests need beyond LIBS, as variables
# read here (<base> is the file name without .cc):
#   T_SANITIZE, T_SANITIZE_<base>   sanitizer builds that also build it
#   T_SOURCES,  T_SOURCES_<base>    extra sources (shared test helpers)
#   T_LIBS,     T_LIBS_<base>       extra libraries
#   T_LABELS_<base>                 labels beyond the folder names
#   T_TIMEOUT,  T_TIMEOUT_<base>    seconds
# Any other *.cmake file in a folder may define tests itself (orvik_gtest)
# and list their file names without .cc in ORVIK_CUSTOM_TESTS. Either way
# every test found is built: nothing is dropped because a list is stale.
function(orvik_folder_tests dir)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  get_filename_component(top ${dir} NAME)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*_test.cc ${dir}/*.cmake)
  set(dirs "")
  foreach(f ${found})
    get_filename_component(d ${f} DIRECTORY)
    list(APPEND dirs ${d})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  foreach(d ${dirs})
    orvik_test_folder(${d} ${top} LIBS ${F_LIBS})
  endforeach()
endfunction()

function(orvik_test_folder dir top)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  file(RELATIVE_PATH rel ${ORVIK_TESTS} ${dir})
  string(REPLACE "/" ";" ORVIK_FOLDER_LABELS "${rel}")
  set(ORVIK_CUSTOM_TESTS "")
  file(GLOB extras CONFIGURE_DEPENDS ${dir}/*.cmake)
  foreach(x ${extras})
    include(${x})
  endforeach()
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cc)
  foreach(t ${tests})
    get_filename_component(base ${t} NAME_WE)
    if(base IN_LIST ORVIK_CUSTOM_TESTS)
      continue()
    endif()
    set(sanitize ${T_SANITIZE})
    if(DEFINED T_SANITIZE_${base})
      set(sanitize ${T_SANITIZE_${base}})
    endif()
    set(timeout ${T_TIMEOUT})
    if(DEFINED T_TIMEOUT_${base})
      set(timeout ${T_TIMEOUT_${base}})
    endif()
    # Per-test helpers first: they may call the folder-wide ones.
    set(args SOURCES ${t} ${T_SOURCES_${base}} ${T_SOURCES}
             LIBS ${F_LIBS} ${T_LIBS} ${T_LIBS_${base}}
             LABELS ${T_LABELS_${base}}
             SANITIZE ${sanitize})
    if(timeout)
      list(APPEND args TIMEOUT ${timeout})
    endif()
    orvik_gtest(${top}_${base} ${args})
  endforeach()
endfunction()
