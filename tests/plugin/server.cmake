# Storage-server, NAS mount, LSU, event and alert tests.  Most run the
# plug-in in-process against the test appliance (a second process on a
# loopback address of the test's own); the NAS tests need root and run in a
# private mount namespace where orvik-test-mount stands in for /bin/mount.
if(NOT ORVIK_SANITIZER AND NOT TARGET orvik-test-mount)
  add_executable(orvik-test-mount ${dir}/nas_mount_stub.cc)
endif()
foreach(t pgnserver_test pgnlsu_test pgnevent_test)
  orvik_gtest(plugin_${t} SOURCES ${dir}/${t}.cc LIBS plugin_MT OpenSSL::Crypto
              LABELS loopback appliance SANITIZE address TIMEOUT 120)
  if(TARGET plugin_${t} AND TARGET ost-appliance)
    add_dependencies(plugin_${t} ost-appliance)
  endif()
endforeach()
orvik_gtest(plugin_osdep_test SOURCES ${dir}/osdep_test.cc LIBS plugin_MT
            LABELS root namespace loopback appliance TIMEOUT 120)
if(TARGET plugin_osdep_test AND TARGET ost-appliance)
  add_dependencies(plugin_osdep_test ost-appliance orvik-test-mount)
endif()
list(APPEND ORVIK_CUSTOM_TESTS pgnserver_test pgnlsu_test pgnevent_test osdep_test)
