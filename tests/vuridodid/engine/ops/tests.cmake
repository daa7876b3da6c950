# Flush and integrity over a real store (states, statistics, master
# journal, index, cluster cache, BLOB tree). The integrity crash test forks
# a child for every fault and runs in the normal build only.
set(T_SOURCES ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc
            ${ORVIK_TESTS}/lib_quillon_c/support/fault_file_test_util.cc
            ${ORVIK_TESTS}/vuridodid/support/bp_test_util.cc
            ${ORVIK_TESTS}/vuridodid/engine/cluster/cluster_test_util.cc
            ${ORVIK_TESTS}/vuridodid/engine/cluster/cluster_states.cc)
set(T_SANITIZE address)
set(T_TIMEOUT 120)
set(T_TIMEOUT_bp_integrity_crash_test 300)
set(T_SANITIZE_bp_integrity_crash_test "")
set(T_TIMEOUT_bp_delete_crash_test 300)
set(T_SANITIZE_bp_delete_crash_test "")
set(T_SANITIZE_bp_delete_cancel_test "")
