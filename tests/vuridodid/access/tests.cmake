# Server access: virtual-server records, the registry of opened stores, the
# BLOB budget.
set(T_SOURCES ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc
            ${ORVIK_TESTS}/vuridodid/support/bp_test_util.cc)
set(T_SANITIZE address)
set(T_TIMEOUT 120)
# The registry opens simple stores, also from several threads at once.
set(T_LIBS_bp_server_registry_test vd_store)
set(T_SANITIZE_bp_server_registry_test address thread)
# The access arbiter's waiters run under threads.
set(T_SANITIZE_bp_access_test address thread)
