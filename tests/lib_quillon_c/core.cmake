# Tests of the runtime core (assertions, low-level log, memory, banks, object
# table, mutexes, conditions, error stacks, exception frames). They compile the
# core modules in directly, so they need nothing else of the library.
set(core_dir ${PROJECT_SOURCE_DIR}/lib_quillon_c)
set(core_sources
  ${core_dir}/low/low_log.cc ${core_dir}/rs_assert.cc ${core_dir}/stacktrace.cc
  ${core_dir}/mem_thin.cc ${core_dir}/usebanks.cc ${core_dir}/objtable.cc
  ${core_dir}/rs_mutex.cc ${core_dir}/condition.cc ${core_dir}/errstack.cc
  ${core_dir}/exception.cc)

foreach(t errstack exception rs_assert mem_thin usebanks objtable)
  if(EXISTS ${dir}/${t}_test.cc)
    orvik_gtest(lib_quillon_c_${t}_test
      SOURCES ${dir}/${t}_test.cc ${dir}/core_test_util.cc ${core_sources}
      LIBS ${CMAKE_DL_LIBS}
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
      SOURCES ${dir}/${t}_test.cc ${dir}/core_test_util.cc ${core_sources}
      LIBS ${CMAKE_DL_LIBS}
      LABELS core
      SANITIZE address thread
      TIMEOUT 120)
    list(APPEND ORVIK_CUSTOM_TESTS ${t}_test)
  endif()
endforeach()
