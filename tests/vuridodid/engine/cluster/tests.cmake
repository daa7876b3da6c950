# The cluster modules: table, header, cluster object and its companions,
# checked against a std::map model of a /usr tar's blocklets, an
# independent Python reader of header images and bodies (struct, hashlib,
# zlib, bz2 and its own LZJB decoder), and damaged images and bodies under
# ASan+UBSan. The body tree's crash test and the allocator's model run
# under random stops fork a child for every fault and run in the normal
# build only.
set(T_SOURCES ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc
            ${ORVIK_TESTS}/lib_quillon_c/support/fault_file_test_util.cc
            ${ORVIK_TESTS}/vuridodid/support/bp_test_util.cc
            ${CMAKE_CURRENT_LIST_DIR}/cluster_test_util.cc
            ${CMAKE_CURRENT_LIST_DIR}/header_log_test_util.cc
            ${CMAKE_CURRENT_LIST_DIR}/cluster_states.cc)
set(T_SANITIZE address)
set(T_TIMEOUT 120)
set(T_SANITIZE_bp_cluster_body_tree_crash_test "")
set(T_SANITIZE_bp_cluster_allocator_model_test "")
set(T_SANITIZE_bp_cluster_pool_test address thread)
set(T_SANITIZE_bp_cluster_queue_test address thread)
set(T_TIMEOUT 300)
set(T_SANITIZE_bp_cluster_header_log_crash_test "")
set(T_SANITIZE_bp_cluster_header_log_soak_test "")
set(T_SANITIZE_bp_cluster_cache_test address thread)
set(T_SANITIZE_bp_session_journal_test "")
set(T_SANITIZE_bp_cluster_cache_memory_test "")
# The crash tests of the table's write-back, the cache's flush and the
# view's flush with its session journal fork a child for every fault.
set(T_SANITIZE_bp_cluster_table_crash_test "")
set(T_SANITIZE_bp_cluster_cache_crash_test "")
set(T_SANITIZE_bp_cluster_view_crash_test "")
