# Tests of the Windows data mover under wine.  With ORVIK_LINUX_BUILD (a
# Linux build folder holding tools/appliance/ost-appliance) the round trips
# run against that appliance, plain, over TLS and with cut connections
# (both ways);
# without it they are discovered and skip.
set(ORVIK_LINUX_BUILD "" CACHE PATH "Linux build folder with ost-appliance for the wine data-mover tests")

foreach(t file_io xcomm_platform dm_msgs dm_shadow)
  add_executable(lib_${t}_test ${CMAKE_CURRENT_LIST_DIR}/lib_${t}_test.cc)
  target_link_libraries(lib_${t}_test PRIVATE orvik_win_dm GTest::gtest_main)
  gtest_discover_tests(lib_${t}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 120)
endforeach()

add_executable(lib_dm_test ${CMAKE_CURRENT_LIST_DIR}/lib_dm_test.cc)
target_link_libraries(lib_dm_test PRIVATE orvik_win_dm GTest::gtest_main)
set(appliance ${ORVIK_LINUX_BUILD}/tools/appliance/ost-appliance)
if(ORVIK_LINUX_BUILD AND EXISTS ${appliance})
  # Cut TLS connections only under a busy session: an idle session whose
  # TLS connection the service closed reads a clean close and gives up.
  foreach(mode plain tls cut tls-cut)
    set(filter "")
    if(mode STREQUAL "tls-cut")
      set(filter --gtest_filter=WinDm.LargeFileAcrossReconnects)
    endif()
    add_test(NAME WinDm.${mode}
             COMMAND ${CMAKE_CURRENT_LIST_DIR}/lib_dm_appliance.sh ${appliance}
                     ${ORVIK_TOP}/tests/lib/make-test-certs.sh ${mode} $<TARGET_FILE:lib_dm_test>
                     ${filter})
    set_tests_properties(WinDm.${mode} PROPERTIES TIMEOUT 300 LABELS "wine;appliance")
  endforeach()
else()
  gtest_discover_tests(lib_dm_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 120)
endif()

# Threads contending on the data mover's locks (the runtime's Windows forms),
# and their misuse and log numbers.
add_executable(lib_lock_contention_test ${ORVIK_TOP}/tests/lib/lock_contention_test.cc)
target_link_libraries(lib_lock_contention_test PRIVATE orvik_win_dm GTest::gtest_main)
add_executable(lib_locks_win_test ${CMAKE_CURRENT_LIST_DIR}/lib_locks_win_test.cc
               ${ORVIK_TOP}/tests/lib_quillon_c/support/core_test_util.cc)
target_include_directories(lib_locks_win_test PRIVATE ${ORVIK_TOP}/tests)
target_link_libraries(lib_locks_win_test PRIVATE orvik_win_dm GTest::gtest_main)
foreach(t lib_lock_contention_test lib_locks_win_test)
  gtest_discover_tests(${t} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 120 LABELS wine)
endforeach()
add_test(NAME WinDm.LocksAreTheRuntimes
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/lib_locks_symbols_test.sh ${CMAKE_NM}
                 $<TARGET_FILE:orvik_win_dm> $<TARGET_FILE:orvik_win>)

# The library helpers (64-bit atomic counters among them) as built for Windows.
add_executable(lib_util_test ${ORVIK_TOP}/tests/lib/lib_util_test.cc)
target_link_libraries(lib_util_test PRIVATE orvik_win_dm GTest::gtest_main)
gtest_discover_tests(lib_util_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                     PROPERTIES TIMEOUT 120 LABELS wine)
