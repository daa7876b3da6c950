# Data-mover client tests against the appliance's data-mover service, run in
# the test process.  They need root: each test process gets a private mount
# namespace with its own "/tmp/dm".
set(dm_appliance_srcs
  ${PROJECT_SOURCE_DIR}/tools/appliance/xcomm_server.cc
  ${PROJECT_SOURCE_DIR}/tools/appliance/dm_service.cc
  ${PROJECT_SOURCE_DIR}/tools/appliance/echo_service.cc)

orvik_gtest(lib_dm_roundtrip_test SOURCES ${dir}/dm_roundtrip_test.cc ${dm_appliance_srcs}
  LIBS orvik_lib LABELS loopback root namespace SANITIZE address TIMEOUT 240)
orvik_gtest(lib_dm_test SOURCES ${dir}/dm_test.cc ${dm_appliance_srcs}
  LIBS orvik_lib LABELS loopback root namespace SANITIZE address TIMEOUT 180)
list(APPEND ORVIK_CUSTOM_TESTS dm_roundtrip_test dm_test)
