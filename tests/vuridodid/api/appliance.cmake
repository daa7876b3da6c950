# The API end to end against the appliance's Vuridodid service (a second
# process on the test's own loopback address): stores and retrieves of
# every size through every buffer kind, four threads at once, a restart,
# a cut link, and the mends of the handle, store and retrieve calls.
orvik_gtest(vuridodid_zavo2_appliance_test SOURCES ${dir}/zavo2_appliance_test.cc
            ${dir}/zavo2_test_util.cc
            ${ORVIK_TESTS}/lib_quillon_c/net/cs_test_util.cc
            ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc
            LIBS vuridodid crypt pthread LABELS loopback appliance tls openssl TIMEOUT 300)
list(APPEND ORVIK_CUSTOM_TESTS zavo2_appliance_test)
if(TARGET vuridodid_zavo2_appliance_test AND TARGET ost-appliance)
  add_dependencies(vuridodid_zavo2_appliance_test ost-appliance)
endif()
