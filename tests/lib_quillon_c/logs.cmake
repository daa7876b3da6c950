# Tests of the log objects, input streams, latches and I/O statistics,
# huge-page pool, dates and times, diagnostic counts, process status, bits,
# byte order, atomics and thread keys.  Like the core's tests they compile
# the modules they exercise in directly (with the runtime core), so a
# half-built module elsewhere in the library cannot stop them.
set(logs_lib ${PROJECT_SOURCE_DIR}/lib_quillon_c)
set(logs_core
  ${logs_lib}/low/low_log.cc ${logs_lib}/rs_assert.cc ${logs_lib}/stacktrace.cc
  ${logs_lib}/mem_thin.cc ${logs_lib}/usebanks.cc ${logs_lib}/objtable.cc
  ${logs_lib}/rs_mutex.cc ${logs_lib}/condition.cc ${logs_lib}/errstack.cc
  ${logs_lib}/exception.cc ${dir}/core_test_util.cc)

# logs_test(NAME MODULES m... [SANITIZE ...]): NAME_test.cc with the modules'
# sources and the core (nothing while one of them is missing).
function(logs_test name)
  cmake_parse_arguments(L "" "" "MODULES;SANITIZE" ${ARGN})
  if(NOT EXISTS ${dir}/${name}_test.cc)
    return()
  endif()
  set(srcs ${dir}/${name}_test.cc)
  foreach(m ${L_MODULES})
    if(NOT EXISTS ${logs_lib}/${m}.cc)
      return()
    endif()
    list(APPEND srcs ${logs_lib}/${m}.cc)
    # The array's shuffle draws from the runtime's generator.
    if(m STREQUAL "array" AND EXISTS ${logs_lib}/rs_random.cc)
      list(APPEND srcs ${logs_lib}/rs_random.cc)
    endif()
  endforeach()
  orvik_gtest(lib_quillon_c_${name}_test
    SOURCES ${srcs} ${logs_core}
    LIBS ${CMAKE_DL_LIBS}
    LABELS runtime
    SANITIZE ${L_SANITIZE}
    TIMEOUT 120)
endfunction()

logs_test(datetime MODULES datetime SANITIZE address)
logs_test(dg_counts MODULES dg_counts SANITIZE address)
logs_test(proc_stat MODULES proc_stat SANITIZE address)
logs_test(bits MODULES bits endian_conv SANITIZE address)
logs_test(bitmap2 MODULES bitmap2 array SANITIZE address)
logs_test(rs_latch MODULES rs_latch SANITIZE address)
logs_test(iostat MODULES iostat failpoint SANITIZE address)
# Several threads at once: also under ThreadSanitizer.
logs_test(rs_atomic SANITIZE address thread)
logs_test(thread_key MODULES thread_key SANITIZE address thread)

list(APPEND ORVIK_CUSTOM_TESTS datetime_test dg_counts_test proc_stat_test bits_test
     bitmap2_test rs_latch_test iostat_test rs_atomic_test thread_key_test)

set(logs_text rope rs_string o_stream array file ft_kind rs_posix_io link datetime)
logs_test(log MODULES log ${logs_text} SANITIZE address thread)
logs_test(i_stream MODULES i_stream ${logs_text} SANITIZE address)
list(APPEND ORVIK_CUSTOM_TESTS log_test i_stream_test)

# The huge pool stands on the huge-page memory, slabs and the runtime's
# start-up parameters: it links the library.
if(EXISTS ${dir}/huge_pool_test.cc AND EXISTS ${logs_lib}/huge_pool.cc)
  orvik_gtest(lib_quillon_c_huge_pool_test
    SOURCES ${dir}/huge_pool_test.cc ${dir}/core_test_util.cc
    LIBS quillon
    LABELS runtime
    SANITIZE address thread
    TIMEOUT 120)
endif()
list(APPEND ORVIK_CUSTOM_TESTS huge_pool_test)
