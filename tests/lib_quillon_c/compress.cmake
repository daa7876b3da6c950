# Tests of the compressed-block header, the compression objects and their
# codecs. Block decoders read hostile bytes, so they also run under ASan.
foreach(t compress_header compress compress_codecs)
  if(EXISTS ${dir}/${t}_test.cc)
    orvik_gtest(lib_quillon_c_${t}_test
      SOURCES ${dir}/${t}_test.cc ${dir}/core_test_util.cc
      LIBS quillon
      LABELS compress
      SANITIZE address
      TIMEOUT 120)
    list(APPEND ORVIK_CUSTOM_TESTS ${t}_test)
  endif()
endforeach()
