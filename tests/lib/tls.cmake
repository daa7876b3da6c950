# Tests of the transport's TLS layer.  The first runs OpenSSL's own s_server
# and s_client (the openssl command) as peers; the second runs xcomm over TLS
# against the appliance's echo service, in this process and as ost-appliance.
orvik_gtest(lib_xcomm_ssl_test SOURCES ${dir}/xcomm_ssl_test.cc
  LIBS orvik_lib OpenSSL::SSL LABELS loopback openssl SANITIZE address TIMEOUT 120)
list(APPEND ORVIK_CUSTOM_TESTS xcomm_ssl_test)

orvik_gtest(lib_xcomm_ssl_transport_test SOURCES ${dir}/xcomm_ssl_transport_test.cc
  ${PROJECT_SOURCE_DIR}/tools/appliance/xcomm_server.cc
  ${PROJECT_SOURCE_DIR}/tools/appliance/echo_service.cc
  LIBS orvik_lib LABELS loopback appliance SANITIZE address TIMEOUT 180)
list(APPEND ORVIK_CUSTOM_TESTS xcomm_ssl_transport_test)
if(TARGET lib_xcomm_ssl_transport_test AND TARGET ost-appliance)
  add_dependencies(lib_xcomm_ssl_transport_test ost-appliance)
endif()
