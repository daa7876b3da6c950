# Tests of the runtime's text and data tools that need the core's assertion
# and log capture helper.
foreach(t rope rs_string block link o_stream misc version rs_random rs_sort rs_queue
          pathname rs_file_path platform parse parse_name_value rs_regexp rs_scanner)
  if(EXISTS ${dir}/${t}_test.cc)
    orvik_gtest(lib_quillon_c_${t}_test
      SOURCES ${dir}/${t}_test.cc ${dir}/core_test_util.cc
      LIBS quillon
      LABELS text
      SANITIZE address
      TIMEOUT 120)
    list(APPEND ORVIK_CUSTOM_TESTS ${t}_test)
  endif()
endforeach()
