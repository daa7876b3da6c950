# Runtime core: assertions, memory, banks, object table, locks, threads,
# error stacks, start-up. All run under ASan/UBSan; those that drive several
# threads at once also under ThreadSanitizer.
set(T_SOURCES ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc)
set(T_LIBS ${CMAKE_DL_LIBS})
set(T_SANITIZE address)
set(T_TIMEOUT 120)
foreach(t rs_mutex condition errstack_threads rs_atomic thread_key huge_pool
          rs_thread rs_thread_posix mutex_shared mutex_space mutex_variable)
  set(T_SANITIZE_${t}_test address thread)
endforeach()
# Forks child processes.
set(T_LABELS_fork_guard_posix_test multiprocess)
