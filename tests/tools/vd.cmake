# The appliance's Vuridodid service: sessions by every security method, the
# dispatcher's refusals and BLOB queries over the simple store, against a
# second process.
orvik_gtest(tools_vd_service_test SOURCES ${dir}/vd_service_test.cc
            ${ORVIK_TESTS}/lib_quillon_c/net/cs_test_util.cc
            ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc
            ${ORVIK_TESTS}/vuridodid/support/bp_test_util.cc
            LIBS vuridodid vd_store crypt LABELS loopback appliance tls openssl TIMEOUT 240)
list(APPEND ORVIK_CUSTOM_TESTS vd_service_test)
if(TARGET tools_vd_service_test AND TARGET ost-appliance)
  add_dependencies(tools_vd_service_test ost-appliance vd-store vd-probe)
endif()

# StreamBLOB and StoreParsedTag through the service: vd-probe and the
# client half against a second process.
orvik_gtest(tools_vd_stream_test SOURCES ${dir}/vd_stream_test.cc
            ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc
            ${ORVIK_TESTS}/vuridodid/support/bp_test_util.cc
            LIBS vuridodid LABELS loopback appliance TIMEOUT 240)
list(APPEND ORVIK_CUSTOM_TESTS vd_stream_test)
if(TARGET tools_vd_stream_test AND TARGET ost-appliance)
  add_dependencies(tools_vd_stream_test ost-appliance vd-probe)
endif()

# Remote handles, the client connection and plain store and retrieve
# streams against the service in a second process.
orvik_gtest(tools_vd_client_test SOURCES ${dir}/vd_client_test.cc
            ${ORVIK_TESTS}/lib_quillon_c/net/cs_test_util.cc
            ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc
            ${ORVIK_TESTS}/vuridodid/support/bp_test_util.cc
            LIBS vuridodid vd_store crypt LABELS loopback appliance tls openssl TIMEOUT 240)
list(APPEND ORVIK_CUSTOM_TESTS vd_client_test)
if(TARGET tools_vd_client_test AND TARGET ost-appliance)
  add_dependencies(tools_vd_client_test ost-appliance)
endif()

# One SML strand through the strand proxy (tools/strand-proxy), delayed or
# cut: vd-probe and the proxy in a network namespace of their own.
orvik_gtest(tools_vd_sml_proxy_test SOURCES ${dir}/vd_sml_proxy_test.cc
            LABELS loopback appliance root namespace multiprocess TIMEOUT 240)
list(APPEND ORVIK_CUSTOM_TESTS vd_sml_proxy_test)
if(TARGET tools_vd_sml_proxy_test AND TARGET ost-appliance)
  add_dependencies(tools_vd_sml_proxy_test ost-appliance vd-probe vd-store)
endif()

# ReplicateBLOB between two appliances over loopback.
orvik_gtest(tools_vd_replicate_test SOURCES ${dir}/vd_replicate_test.cc
            ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc
            ${ORVIK_TESTS}/vuridodid/support/bp_test_util.cc
            LIBS vuridodid vd_store LABELS loopback appliance TIMEOUT 240)
list(APPEND ORVIK_CUSTOM_TESTS vd_replicate_test)
if(TARGET tools_vd_replicate_test AND TARGET ost-appliance)
  add_dependencies(tools_vd_replicate_test ost-appliance vd-probe)
endif()

# A start whose store will not open says why on its last line.
orvik_gtest(tools_vd_open_failure_test SOURCES ${dir}/vd_open_failure_test.cc
            ${ORVIK_TESTS}/vuridodid/support/bp_test_util.cc
            LIBS vuridodid LABELS loopback appliance root namespace TIMEOUT 240)
list(APPEND ORVIK_CUSTOM_TESTS vd_open_failure_test)
if(TARGET tools_vd_open_failure_test AND TARGET ost-appliance)
  add_dependencies(tools_vd_open_failure_test ost-appliance)
endif()
