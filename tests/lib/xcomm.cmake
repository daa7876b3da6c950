# Tests of the xcomm transport and the library support they stand on.  The
# loopback tests link the appliance's xcomm server and echo service.
set(xcomm_appliance_srcs
  ${PROJECT_SOURCE_DIR}/tools/appliance/xcomm_server.cc
  ${PROJECT_SOURCE_DIR}/tools/appliance/echo_service.cc)

orvik_gtest(lib_xcomm_test SOURCES ${dir}/xcomm_test.cc ${xcomm_appliance_srcs}
  LIBS orvik_lib LABELS loopback TIMEOUT 120)
list(APPEND ORVIK_CUSTOM_TESTS xcomm_test)
