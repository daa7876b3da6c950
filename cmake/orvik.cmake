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

# Test code needs neither full optimisation nor full debug information (line
# tables serve failure reports and sanitizer traces), and both cost most of
# the build's time.
set(ORVIK_TEST_OPTIMISE -O1 -g1)

# orvik_gtest(NAME SOURCES ... [LIBS ...] [LABELS ...] [SANITIZE address|thread]
#             [TIMEOUT s] [NO_MAIN])
# A GoogleTest executable whose cases are discovered when the tests run.
# In a sanitizer build only tests that name that sanitizer are added.
function(orvik_gtest name)
  cmake_parse_arguments(T "NO_MAIN" "TIMEOUT" "SOURCES;LIBS;LABELS;SANITIZE" ${ARGN})
  if(ORVIK_SANITIZER AND NOT ORVIK_SANITIZER IN_LIST T_SANITIZE)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  find_package(GTest REQUIRED)
  # Shared test helpers (*_test_util.cc) are compiled once per build into a
  # library of their own rather than into every executable that lists them.
  set(sources "")
  set(utils "")
  foreach(src ${T_SOURCES})
    if(src MATCHES "_test_util\\.cc$")
      get_filename_component(util ${src} NAME_WE)
      get_filename_component(util_dir ${src} DIRECTORY)
      get_filename_component(util_folder ${util_dir} NAME)
      set(util orvik_${util_folder}_${util})
      if(NOT TARGET ${util})
        add_library(${util} STATIC ${src})
        target_include_directories(${util} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
        target_link_libraries(${util} PUBLIC ${T_LIBS} GTest::gtest Threads::Threads)
        target_compile_options(${util} PRIVATE ${ORVIK_TEST_OPTIMISE})
      endif()
      list(APPEND utils ${util})
    else()
      list(APPEND sources ${src})
    endif()
  endforeach()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${utils})
  target_compile_options(${name} PRIVATE ${ORVIK_TEST_OPTIMISE})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  if(T_NO_MAIN)
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest Threads::Threads)
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  endif()
  set(labels ${T_LABELS})
  if(ORVIK_SANITIZER)
    list(APPEND labels ${ORVIK_SANITIZER})
  endif()
  # gtest_discover_tests flattens list-valued properties, so each property
  # gets one value: labels are joined with commas (ctest -L takes a regex)
  # and the build folder is the only variable.
  string(REPLACE ";" "," labels "${labels}")
  set(props TIMEOUT ${T_TIMEOUT} ENVIRONMENT "ORVIK_BUILD_DIR=${PROJECT_BINARY_DIR}")
  if(labels)
    list(APPEND props LABELS "${labels}")
  endif()
  target_compile_definitions(${name} PRIVATE ORVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                             ORVIK_BUILD_DIR_DEFAULT="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${props})
endfunction()

# orvik_folder_tests(DIR LIBS ...): one executable per *_test.cc in DIR.
# Files that need more (labels, sanitizers, extra sources) are described in a
# DIR/*.cmake file instead and listed in that file's ORVIK_CUSTOM_TESTS.
function(orvik_folder_tests dir)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  set(ORVIK_CUSTOM_TESTS "")
  file(GLOB extras CONFIGURE_DEPENDS ${dir}/*.cmake)
  foreach(x ${extras})
    include(${x})
  endforeach()
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cc)
  foreach(t ${tests})
    get_filename_component(base ${t} NAME_WE)
    get_filename_component(folder ${dir} NAME)
    if(NOT base IN_LIST ORVIK_CUSTOM_TESTS)
      orvik_gtest(${folder}_${base} SOURCES ${t} LIBS ${F_LIBS})
    endif()
  endforeach()
endfunction()
