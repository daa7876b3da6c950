# The host driver's server, LSU and event commands against the test appliance.
orvik_gtest(tools_ost_host_server_test SOURCES ${dir}/ost_host_server_test.cc LIBS plugin_MT
            LABELS loopback appliance TIMEOUT 120)
list(APPEND ORVIK_CUSTOM_TESTS ost_host_server_test)
if(TARGET tools_ost_host_server_test AND TARGET ost-appliance)
  add_dependencies(tools_ost_host_server_test ost-appliance ost-host)
endif()
