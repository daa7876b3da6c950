# Copies between two test appliances and synthetic images through the host
# driver: root, a mount namespace, two loopback addresses, both plug-in builds.
orvik_gtest(tools_copy_host_test SOURCES ${dir}/copy_host_test.cc LIBS plugin_MT
            LABELS root namespace loopback appliance multiprocess TIMEOUT 240)
list(APPEND ORVIK_CUSTOM_TESTS copy_host_test)
if(TARGET tools_copy_host_test AND TARGET ost-appliance)
  add_dependencies(tools_copy_host_test ost-appliance ost-host)
  if(TARGET orvik-test-mount)
    add_dependencies(tools_copy_host_test orvik-test-mount)
  endif()
endif()
