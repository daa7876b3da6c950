# The image road through the host driver: root, a mount namespace, the test
# appliance and both plug-in builds.
orvik_gtest(tools_pgnimage_host_test SOURCES ${dir}/pgnimage_host_test.cc LIBS plugin_MT
            LABELS root namespace loopback appliance multiprocess TIMEOUT 240)
list(APPEND ORVIK_CUSTOM_TESTS pgnimage_host_test)
if(TARGET tools_pgnimage_host_test AND TARGET ost-appliance)
  add_dependencies(tools_pgnimage_host_test ost-appliance ost-host)
  if(TARGET orvik-test-mount)
    add_dependencies(tools_pgnimage_host_test orvik-test-mount)
  endif()
endif()
