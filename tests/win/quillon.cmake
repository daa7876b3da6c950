# The utility library's own unit tests, cross-built and run under wine: one
# executable per folder (every *_test.cc there but the _posix ones and those
# listed below), run as one CTest test each so that wine starts once per
# folder.  Tests of the Windows forms themselves are in quillon_*_win_test.cc.
set(quillon_tests ${ORVIK_TOP}/tests/lib_quillon_c)
# Tests that cannot run under wine, with the reason.
set(wine_skip
  # core
  shared_memory_test       # POSIX and XSI segments; Windows opens existing mappings only
  mem_huge_page_test       # SHM_HUGETLB segments (Windows large pages need a privilege)
  huge_pool_test           # posix_memalign stands in for the pool's frames
  usebanks_test            # the out-of-memory hook runs a POSIX shell script (setenv, mkdtemp)
  rs_assert_test           # the default handler's report is checked through dlopen'ed symbols
  quillib_test             # the start-up needs the files and TLS stages, still POSIX only
  misc_test                # its output streams write through the files, still POSIX only
  )
function(orvik_win_folder_test folder)
  file(GLOB srcs CONFIGURE_DEPENDS ${quillon_tests}/${folder}/*_test.cc
                                   ${quillon_tests}/${folder}/*_test_util.cc)
  list(FILTER srcs EXCLUDE REGEX "_posix_test\\.cc$")
  foreach(s ${wine_skip})
    list(FILTER srcs EXCLUDE REGEX "/${s}\\.cc$")
  endforeach()
  set(name quillon_${folder}_test)
  add_executable(${name} ${srcs} ${quillon_tests}/support/core_test_util.cc ${ARGN})
  target_include_directories(${name} PRIVATE ${ORVIK_TOP}/tests ${ORVIK_TOP})
  target_compile_definitions(${name} PRIVATE ORVIK_SOURCE_DIR="${ORVIK_TOP}"
                             ORVIK_BUILD_DIR_DEFAULT="${CMAKE_BINARY_DIR}")
  target_compile_options(${name} PRIVATE -O1)
  target_link_libraries(${name} PRIVATE quillon GTest::gtest_main)
  # Death tests re-run the executable, which googletest cannot do under
  # wine; the POSIX errno table's test has its Windows counterpart in
  # quillon_core_win_test.cc.
  add_test(NAME WinQuillon.${folder} COMMAND ${name} --gtest_brief=1
           "--gtest_filter=-*DeathTest.*:ErrstackTest.ErrnoCodesAndTexts")
  set_tests_properties(WinQuillon.${folder} PROPERTIES TIMEOUT 300 LABELS "wine;quillon")
endfunction()

orvik_win_folder_test(core)

add_executable(quillon_core_win_test ${CMAKE_CURRENT_LIST_DIR}/quillon_core_win_test.cc
               ${quillon_tests}/support/core_test_util.cc)
target_include_directories(quillon_core_win_test PRIVATE ${ORVIK_TOP}/tests ${ORVIK_TOP})
target_link_libraries(quillon_core_win_test PRIVATE quillon GTest::gtest_main)
add_test(NAME WinQuillon.core_win COMMAND quillon_core_win_test --gtest_brief=1)
set_tests_properties(WinQuillon.core_win PROPERTIES TIMEOUT 120 LABELS "wine;quillon")
