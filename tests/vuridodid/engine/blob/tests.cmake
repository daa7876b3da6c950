# BLOB headers and blocklet lists (checked against independent Python
# readers and writers) and the sub-tree over them; the readers take hostile
# bytes, so everything runs under ASan/UBSan.
set(T_SOURCES ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc
              ${ORVIK_TESTS}/lib_quillon_c/support/fault_file_test_util.cc
              ${ORVIK_TESTS}/vuridodid/support/bp_test_util.cc)
set(T_SANITIZE address)
set(T_TIMEOUT 300)
# The sub-tree's crash test forks a child for every fault: normal build only.
set(T_SANITIZE_bp_blob_bplus_tree_crash_test "")
# The BLOB space's locks are taken by many threads: TSan too.
set(T_SANITIZE_bp_blob_space_test address thread)
# The BLOB object's writers on threads meet in the space's locks: TSan too.
set(T_SANITIZE_bp_blob_test address thread)

# The tree's readers, writer and repair jobs run on several threads: TSan too.
set(T_SANITIZE_bp_blob_tree_test address thread)
