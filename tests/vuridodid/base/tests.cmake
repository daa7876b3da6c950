# The Vuridodid library's base: tags, features, object types, settings,
# statistics, errors, identity and the runtime wrappers; the library frame,
# stream buffers, work queue and verify scrub over the fake engine.
set(T_SOURCES ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc
            ${ORVIK_TESTS}/lib_quillon_c/support/fault_file_test_util.cc
            ${ORVIK_TESTS}/vuridodid/support/bp_test_util.cc
            ${ORVIK_TESTS}/vuridodid/support/bp_fake_engine.cc)
set(T_SANITIZE address)
set(T_TIMEOUT 120)
set(T_SANITIZE_bp_statistics_test address thread)
set(T_SANITIZE_bp_work_queue_test address thread)
set(T_SANITIZE_bp_verify_scrub_test address thread)
set(T_SANITIZE_bp_vuridodid_test address thread)
