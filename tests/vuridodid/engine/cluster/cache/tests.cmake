# The cluster cache and what it owns. The cache's flush crash test forks a
# child for every fault and runs in the normal build only.
include(${CMAKE_CURRENT_LIST_DIR}/../cluster_tests.cmake)
set(T_SANITIZE_bp_cluster_pool_test address thread)
set(T_SANITIZE_bp_cluster_queue_test address thread)
set(T_SANITIZE_bp_cluster_cache_test address thread)
set(T_SANITIZE_bp_cluster_cache_memory_test "")
set(T_SANITIZE_bp_cluster_cache_crash_test "")
