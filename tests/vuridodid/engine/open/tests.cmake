# The engine's create, open and close, with the lock file, both recovery
# modes after a killed child, and stops at every write and sync of a close.
# Children are forked, so the crash test runs in the normal build only.
set(T_SOURCES ${ORVIK_TESTS}/vuridodid/engine/open/engine_test_util.cc
              ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc
              ${ORVIK_TESTS}/lib_quillon_c/support/fault_file_test_util.cc
              ${ORVIK_TESTS}/vuridodid/support/bp_test_util.cc)
set(T_SANITIZE address thread)
set(T_TIMEOUT 120)
set(T_SANITIZE_bp_engine_close_crash_test "")
# The store's crash test forks a child per kill or stop: normal build only.
set(T_SANITIZE_bp_engine_store_crash_test "")
set(T_TIMEOUT_bp_engine_store_crash_test 300)
# The recovery of a body without a header, stopped at every write: forked
# children, normal build only.
set(T_SANITIZE_bp_engine_recovery_crash_test "")
set(T_TIMEOUT_bp_engine_recovery_crash_test 300)
# Store files damaged under resealed digests; vd-engine runs over them.
set(T_SOURCES_bp_engine_hostile_files_test ${ORVIK_TESTS}/vuridodid/support/bp_store_patch_test_util.cc)
# Damaged and resealed stores (the engine-store fuzz target's body): ASan
# and UBSan only.
set(T_SANITIZE_bp_engine_damage_test address)
