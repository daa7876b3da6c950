# The store's files and tables. The body tree's crash test, the allocator's
# model under random stops and the table's write-back crash test fork a
# child for every fault and run in the normal build only.
include(${CMAKE_CURRENT_LIST_DIR}/../cluster_tests.cmake)
set(T_SANITIZE_bp_cluster_body_tree_test address thread)
set(T_SANITIZE_bp_cluster_body_tree_crash_test "")
set(T_SANITIZE_bp_cluster_allocator_model_test "")
set(T_SANITIZE_bp_cluster_table_crash_test "")
