# Tests of the log objects, input streams, latches and I/O statistics,
# huge-page pool, dates and times, diagnostic counts, process status, bits,
# byte order, atomics and thread keys.

# logs_test(NAME [SANITIZE ...]): NAME_test.cc with the core's test helper.
function(logs_test name)
  cmake_parse_arguments(L "" "" "SANITIZE" ${ARGN})
  if(NOT EXISTS ${dir}/${name}_test.cc)
    return()
  endif()
  orvik_gtest(lib_quillon_c_${name}_test
    SOURCES ${dir}/${name}_test.cc ${dir}/core_test_util.cc
    LIBS quillon ${CMAKE_DL_LIBS}
    LABELS runtime
    SANITIZE ${L_SANITIZE}
    TIMEOUT 120)
endfunction()

logs_test(datetime SANITIZE address)
logs_test(dg_counts SANITIZE address)
logs_test(proc_stat SANITIZE address)
logs_test(bits SANITIZE address)
logs_test(bitmap2 SANITIZE address)
logs_test(rs_latch SANITIZE address)
logs_test(iostat SANITIZE address)
# Several threads at once: also under ThreadSanitizer.
logs_test(rs_atomic SANITIZE address thread)
logs_test(thread_key SANITIZE address thread)

list(APPEND ORVIK_CUSTOM_TESTS datetime_test dg_counts_test proc_stat_test bits_test
     bitmap2_test rs_latch_test iostat_test rs_atomic_test thread_key_test)

logs_test(log SANITIZE address thread)
logs_test(i_stream SANITIZE address)
list(APPEND ORVIK_CUSTOM_TESTS log_test i_stream_test)

logs_test(huge_pool SANITIZE address thread)
list(APPEND ORVIK_CUSTOM_TESTS huge_pool_test)
