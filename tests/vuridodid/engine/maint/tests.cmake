# The batched compaction over a real store (delete_world from ops/), with
# and without workers; the workers run under TSan too, and so does the
# engine-level model test, whose compactions have two workers. The verify
# tests store through the seam (engine_test_util from open/). Of the
# engine-level deletion and compaction tests, the crash test forks children
# (killed, or stopped by the fault layer) and the generations test stores
# tar archives of /usr (tens of MiB), so they run in the normal build only.
set(T_SOURCES ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc
            ${ORVIK_TESTS}/lib_quillon_c/support/fault_file_test_util.cc
            ${ORVIK_TESTS}/vuridodid/support/bp_test_util.cc
            ${ORVIK_TESTS}/vuridodid/engine/cluster/cluster_test_util.cc
            ${ORVIK_TESTS}/vuridodid/engine/cluster/cluster_states.cc)
set(T_SANITIZE address)
set(T_TIMEOUT 120)
set(T_SANITIZE_bp_compact_test address thread)
set(T_SANITIZE_bp_verify_references_test address thread)
list(APPEND T_SOURCES ${ORVIK_TESTS}/vuridodid/engine/open/engine_test_util.cc)
set(T_SANITIZE_bp_verify_test address thread)
set(T_SANITIZE_bp_delete_compact_engine_test address thread)
set(T_SANITIZE_bp_delete_compact_crash_test "")
set(T_TIMEOUT_bp_delete_compact_crash_test 300)
set(T_SANITIZE_bp_delete_generations_test "")
set(T_TIMEOUT_bp_delete_generations_test 300)
