# The Vuridodid handle layer: tags, features, object types, settings,
# statistics, errors, identity and the runtime wrappers.
set(T_SOURCES ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc
            ${ORVIK_TESTS}/vuridodid/support/bp_test_util.cc)
set(T_SANITIZE address)
set(T_TIMEOUT 120)
set(T_SANITIZE_bp_statistics_test address thread)
