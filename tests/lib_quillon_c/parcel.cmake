# Tests of the transaction parcels: the wire format, round trips over a
# loopback client/server stream, damaged and hostile parcels, and the
# receive thread. All read peer bytes, so all also run under ASan; the
# receive-thread test runs under TSan too.
foreach(t parcel_format parcel_roundtrip parcel_corruption transact_receive_thread)
  if(EXISTS ${dir}/${t}_test.cc)
    if(t STREQUAL "transact_receive_thread")
      set(sanitizers address thread)
    else()
      set(sanitizers address)
    endif()
    orvik_gtest(lib_quillon_c_${t}_test
      SOURCES ${dir}/${t}_test.cc ${dir}/parcel_test_util.cc ${dir}/core_test_util.cc
      LIBS quillon
      LABELS network
      SANITIZE ${sanitizers}
      TIMEOUT 120)
    list(APPEND ORVIK_CUSTOM_TESTS ${t}_test)
  endif()
endforeach()
