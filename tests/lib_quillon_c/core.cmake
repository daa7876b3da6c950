# Tests of the runtime core (assertions, low-level log, memory, banks, object
# table, mutexes, conditions, error stacks, exception frames).
foreach(t errstack exception rs_assert mem_thin usebanks objtable)
  if(EXISTS ${dir}/${t}_test.cc)
    orvik_gtest(lib_quillon_c_${t}_test
      SOURCES ${dir}/${t}_test.cc ${dir}/core_test_util.cc
      LIBS quillon ${CMAKE_DL_LIBS}
      LABELS core
      SANITIZE address
      TIMEOUT 120)
    list(APPEND ORVIK_CUSTOM_TESTS ${t}_test)
  endif()
endforeach()

# Lock tests also run under ThreadSanitizer.
foreach(t rs_mutex condition errstack_threads)
  if(EXISTS ${dir}/${t}_test.cc)
    orvik_gtest(lib_quillon_c_${t}_test
      SOURCES ${dir}/${t}_test.cc ${dir}/core_test_util.cc
      LIBS quillon ${CMAKE_DL_LIBS}
      LABELS core
      SANITIZE address thread
      TIMEOUT 120)
    list(APPEND ORVIK_CUSTOM_TESTS ${t}_test)
  endif()
endforeach()
