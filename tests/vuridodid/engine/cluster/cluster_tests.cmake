# What every test of the cluster sub-folders needs (each folder's
# tests.cmake includes this first): the shared helpers of this folder, ASan
# builds, and the time a crash or soak test takes. Checked against a
# std::map model of a /usr tar's blocklets, an independent Python reader of
# header images and bodies (struct, hashlib, zlib, bz2 and its own LZJB
# decoder), and damaged images and bodies under ASan+UBSan.
set(T_SOURCES ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc
            ${ORVIK_TESTS}/lib_quillon_c/support/fault_file_test_util.cc
            ${ORVIK_TESTS}/vuridodid/support/bp_test_util.cc
            ${CMAKE_CURRENT_LIST_DIR}/cluster_test_util.cc
            ${CMAKE_CURRENT_LIST_DIR}/header_log_test_util.cc
            ${CMAKE_CURRENT_LIST_DIR}/cluster_states.cc)
set(T_SANITIZE address)
set(T_TIMEOUT 300)
