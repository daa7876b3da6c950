# The blocklet index's pieces. Their decoders read hostile bytes, so
# everything runs under ASan/UBSan; the crash tests fork a child for every
# fault and run in the normal build only. The cycle image is checked
# against an independent Python reader and writer, cycle_file.py.
set(T_SOURCES ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc
              ${ORVIK_TESTS}/lib_quillon_c/support/fault_file_test_util.cc
              ${ORVIK_TESTS}/vuridodid/support/bp_test_util.cc)
set(T_SANITIZE address)
set(T_TIMEOUT 300)
set(T_SANITIZE_bp_cycle_crash_test "")
set(T_SANITIZE_bp_index_tree_crash_test "")
set(T_SANITIZE_bp_index_disk_cache_crash_test "")
set(T_SANITIZE_bp_cycle_mode_crash_test "")
set(T_SANITIZE_bp_index_resize_crash_test "")
set(T_SANITIZE_bp_index_threads_test address thread)
set(T_SANITIZE_bp_index_lock_race_test address thread)
set(T_SANITIZE_bp_index_pages_test address thread)
