# The local streams' modules. The retrieve queue's workers read from a
# std::map model of clusters behind the reader table; its threads run
# under TSan as well. The parsed store runs over a Vuridodid put together
# from the real index, cluster cache and BLOB tree, with the cluster
# tests' helpers.
set(T_SOURCES ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc
              ${ORVIK_TESTS}/lib_quillon_c/support/fault_file_test_util.cc
              ${ORVIK_TESTS}/vuridodid/support/bp_test_util.cc
              ${ORVIK_TESTS}/vuridodid/engine/cluster/cluster_test_util.cc
              ${ORVIK_TESTS}/vuridodid/engine/cluster/header_log_test_util.cc
              ${ORVIK_TESTS}/vuridodid/engine/cluster/cluster_states.cc)
set(T_SANITIZE address)
set(T_TIMEOUT 120)
set(T_SANITIZE_bp_retrieve_queue_test address thread)
set(T_SANITIZE_bp_retrieve_stream_test address thread)
set(T_SANITIZE_bp_attempt_pool_test address thread)
