# The blocklet matcher, and blocklet retrieval and cluster repair (also
# through the retrieve queue), over a real index, cluster cache and views, against
# a std::unordered_multimap model; crafted same-hash blocklets show the
# collision flagging. Everything runs under ASan/UBSan; the threads test
# under TSan too.
set(T_SOURCES ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc
              ${ORVIK_TESTS}/lib_quillon_c/support/fault_file_test_util.cc
              ${ORVIK_TESTS}/vuridodid/support/bp_test_util.cc
              ${ORVIK_TESTS}/vuridodid/engine/cluster/cluster_test_util.cc
              ${ORVIK_TESTS}/vuridodid/engine/cluster/cluster_states.cc)
set(T_SANITIZE address)
set(T_TIMEOUT 120)
set(T_SANITIZE_bp_blocklet_matcher_threads_test address thread)
set(T_SANITIZE_bp_retrieve_reader_test address thread)
