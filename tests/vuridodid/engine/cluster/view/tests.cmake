# The view, the session journal and the iterators. The view's flush crash
# test with its session journal forks a child for every fault and runs in
# the normal build only.
include(${CMAKE_CURRENT_LIST_DIR}/../cluster_tests.cmake)
set(T_SANITIZE_bp_session_journal_test "")
set(T_SANITIZE_bp_cluster_view_crash_test "")
