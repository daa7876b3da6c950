# Tests of the xcomm transport and the library support they stand on.  The
# loopback tests link the appliance's xcomm server and echo service.
set(xcomm_appliance_srcs
  ${PROJECT_SOURCE_DIR}/tools/appliance/xcomm_server.cc
  ${PROJECT_SOURCE_DIR}/tools/appliance/echo_service.cc)

orvik_gtest(lib_xcomm_test SOURCES ${dir}/xcomm_test.cc ${xcomm_appliance_srcs}
  LIBS orvik_lib LABELS loopback SANITIZE address TIMEOUT 120)
list(APPEND ORVIK_CUSTOM_TESTS xcomm_test)

orvik_gtest(lib_xcomm_reconnect_test SOURCES ${dir}/xcomm_reconnect_test.cc ${xcomm_appliance_srcs}
  LIBS orvik_lib LABELS loopback appliance SANITIZE address TIMEOUT 180)
list(APPEND ORVIK_CUSTOM_TESTS xcomm_reconnect_test)
if(TARGET lib_xcomm_reconnect_test AND TARGET ost-appliance)
  add_dependencies(lib_xcomm_reconnect_test ost-appliance)
endif()

orvik_gtest(lib_platform_xcomm_test SOURCES ${dir}/platform_xcomm_test.cc
  LIBS orvik_lib LABELS loopback)
list(APPEND ORVIK_CUSTOM_TESTS platform_xcomm_test)

orvik_gtest(lib_xcomm_fuzz_test SOURCES ${dir}/xcomm_fuzz_test.cc ${xcomm_appliance_srcs}
  LIBS orvik_lib LABELS loopback fuzz SANITIZE address TIMEOUT 180)
list(APPEND ORVIK_CUSTOM_TESTS xcomm_fuzz_test)
