# Tests of threads, composite locks, special allocators, shared memory, the
# library start, process services, file wrappers, background threads,
# observations, local users and the PID file.

# Lock and thread tests also run under ThreadSanitizer.
foreach(t rs_thread mutex_shared mutex_space mutex_variable read_write_thread)
  if(EXISTS ${dir}/${t}_test.cc)
    orvik_gtest(lib_quillon_c_${t}_test
      SOURCES ${dir}/${t}_test.cc ${dir}/core_test_util.cc
      LIBS quillon
      LABELS threads
      SANITIZE address thread
      TIMEOUT 120)
    list(APPEND ORVIK_CUSTOM_TESTS ${t}_test)
  endif()
endforeach()

foreach(t mutex_pool mem_aligned mem_slab mem_huge_page shared_memory quillib miscsys
          rs_wrap rs_observe rs_progress user pid_file)
  if(EXISTS ${dir}/${t}_test.cc)
    orvik_gtest(lib_quillon_c_${t}_test
      SOURCES ${dir}/${t}_test.cc ${dir}/core_test_util.cc
      LIBS quillon
      LABELS threads
      SANITIZE address
      TIMEOUT 120)
    list(APPEND ORVIK_CUSTOM_TESTS ${t}_test)
  endif()
endforeach()
