# The states table, its file (checked against an independent Python reader
# and writer, states_file.py) and progress objects. The file decoder reads
# hostile bytes, so everything runs under ASan/UBSan; the crash test forks
# a child for every fault and runs in the normal build only.
set(T_SOURCES ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc
              ${ORVIK_TESTS}/lib_quillon_c/support/fault_file_test_util.cc
              ${ORVIK_TESTS}/vuridodid/support/bp_test_util.cc)
set(T_SANITIZE address)
set(T_TIMEOUT 120)
set(T_SANITIZE_bp_states_test address thread)
set(T_SANITIZE_bp_states_crash_test "")
set(T_SANITIZE_bp_master_journal_crash_test "")
