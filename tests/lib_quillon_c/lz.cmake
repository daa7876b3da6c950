# Tests of the LZJB, Playback LZJB and Toofast codecs. Their decoders read
# hostile bodies, so they also run under ASan/UBSan; Toofast's process-wide
# kernel choice also under ThreadSanitizer.
foreach(t compress_lzjb compress_toofast)
  if(EXISTS ${dir}/${t}_test.cc)
    set(sanitizers address)
    if(t STREQUAL "compress_toofast")
      set(sanitizers address thread)
    endif()
    orvik_gtest(lib_quillon_c_${t}_test
      SOURCES ${dir}/${t}_test.cc ${dir}/codec_test_util.cc
      LIBS quillon
      LABELS codec
      SANITIZE ${sanitizers}
      TIMEOUT 120)
    list(APPEND ORVIK_CUSTOM_TESTS ${t}_test)
  endif()
endforeach()
