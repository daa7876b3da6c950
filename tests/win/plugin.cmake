# Tests of libstspiOrvik.dll and ost-host.exe: the export table (read on
# Linux with the cross objdump), the DLL loaded under wine, and the host
# driver under wine against the Linux test appliance of ORVIK_LINUX_BUILD
# (skipped when that is not given).
set(ORVIK_LINUX_BUILD "" CACHE PATH "Linux build folder with tools/appliance/ost-appliance")
add_test(NAME WinPlugin.ExportTableAndStaticRuntimes
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/plugin_exports_test.sh ${CMAKE_OBJDUMP}
                 $<TARGET_FILE:stspiOrvik> $<TARGET_FILE:ost-host>)

add_executable(win_plugin_dll_test ${CMAKE_CURRENT_LIST_DIR}/plugin_dll_test.cc)
target_include_directories(win_plugin_dll_test PRIVATE ${ORVIK_TOP})
target_link_libraries(win_plugin_dll_test PRIVATE GTest::gtest)
add_dependencies(win_plugin_dll_test stspiOrvik)
gtest_discover_tests(win_plugin_dll_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                     PROPERTIES TIMEOUT 120 LABELS wine)

# The NAS image file's Windows form on a local folder.
add_executable(win_plugin_nasfile_test ${CMAKE_CURRENT_LIST_DIR}/plugin_nasfile_test.cc)
target_link_libraries(win_plugin_nasfile_test PRIVATE orvik_win GTest::gtest_main)
gtest_discover_tests(win_plugin_nasfile_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                     PROPERTIES TIMEOUT 120 LABELS wine)

# The plug-in's Windows forms of its socket calls and share mount.
add_executable(win_plugin_os_test ${CMAKE_CURRENT_LIST_DIR}/plugin_os_test.cc)
target_link_libraries(win_plugin_os_test PRIVATE orvik_win_plugin GTest::gtest)
gtest_discover_tests(win_plugin_os_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                     PROPERTIES TIMEOUT 120 LABELS wine)

# The host driver's cases share the wine prefix's Windows folder (ini, log
# files, certificates), so they run one at a time.
foreach(c records dm dmtls loxen generations ini rotation)
  add_test(NAME WinHost.${c} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/plugin_host_wine_test.sh ${c})
  set_tests_properties(WinHost.${c} PROPERTIES
    ENVIRONMENT "ORVIK_WIN_BUILD=${CMAKE_BINARY_DIR};ORVIK_SOURCE_DIR=${ORVIK_TOP};ORVIK_LINUX_BUILD=${ORVIK_LINUX_BUILD}"
    RESOURCE_LOCK wine_windows_folder SKIP_RETURN_CODE 77 TIMEOUT 180
    LABELS "wine;loopback;appliance")
endforeach()
