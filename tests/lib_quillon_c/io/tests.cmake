# Files, directories, streams, logs, observations, process and user
# services, wrappers and background threads.
set(T_SOURCES ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc)
set(T_LIBS ${CMAKE_DL_LIBS})
set(T_SANITIZE address)
set(T_TIMEOUT 120)
set(T_SANITIZE_log_test address thread)
set(T_SANITIZE_read_write_thread_test address thread)
# The file layer's tests run in the normal build only.
foreach(t file file_parallel file_sys file_whole dirpath)
  set(T_SANITIZE_${t}_test "")
  set(T_TIMEOUT_${t}_test 300)
endforeach()
