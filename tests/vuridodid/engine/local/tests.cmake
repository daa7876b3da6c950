# The local streams' modules. The retrieve queue's workers read from a
# std::map model of clusters behind the reader table; its threads run
# under TSan as well.
set(T_SOURCES ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc
              ${ORVIK_TESTS}/vuridodid/support/bp_test_util.cc)
set(T_SANITIZE address)
set(T_TIMEOUT 120)
set(T_SANITIZE_bp_retrieve_queue_test address thread)
