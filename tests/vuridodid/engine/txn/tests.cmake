# The local transaction over a real master journal, cluster cache and
# access arbiter; the Vuridodid's flush and compaction are recorded
# through its engine table.
set(T_SOURCES ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc
            ${ORVIK_TESTS}/lib_quillon_c/support/fault_file_test_util.cc
            ${ORVIK_TESTS}/vuridodid/support/bp_test_util.cc
            ${ORVIK_TESTS}/vuridodid/engine/cluster/cluster_test_util.cc
            ${ORVIK_TESTS}/vuridodid/engine/cluster/cluster_states.cc)
set(T_SANITIZE address)
set(T_TIMEOUT 120)
