# The header log and its index.
include(${CMAKE_CURRENT_LIST_DIR}/../cluster_tests.cmake)
set(T_SANITIZE_bp_cluster_header_log_crash_test "")
set(T_SANITIZE_bp_cluster_header_log_soak_test "")
