# libFuzzer targets, one per filter and one for the master filter: built
# only in a clang build configured with -DORVIK_FUZZ=ON (and
# -DORVIK_SANITIZER=address), e.g.
#   CC=clang-14 CXX=clang++-14 cmake -B b-fuzz -DORVIK_FUZZ=ON -DORVIK_SANITIZER=address \
#     -DCMAKE_CXX_FLAGS="-msse4.2 -mpopcnt"   # clang inlines the runtime's SSE kernels only so
#   cmake --build b-fuzz --target libfilter_fuzz_all
#   b-fuzz/tests/libfilter_fuzz_tar -max_total_time=60
if(ORVIK_FUZZ)
  # The filters carry coverage for the fuzzer to follow.
  target_compile_options(orvik_filter PRIVATE -fsanitize=fuzzer-no-link)
  set(names tar commvault networker tsm hpdp rman2K rman4K rman8K rman16K rman32K cpio_newc
            netappdump mtf luminex master)
  add_custom_target(libfilter_fuzz_all)
  set(index 0)
  foreach(name ${names})
    set(target libfilter_fuzz_${name})
    add_executable(${target} ${CMAKE_CURRENT_LIST_DIR}/fuzz/filter_fuzz.cc
                             ${CMAKE_CURRENT_LIST_DIR}/filter_fuzz_test_util.cc)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_LIST_DIR})
    if(name STREQUAL master)
      target_compile_definitions(${target} PRIVATE ORVIK_LIBFUZZER FUZZ_MASTER_FILTER)
    else()
      target_compile_definitions(${target} PRIVATE ORVIK_LIBFUZZER FUZZ_FILTER_INDEX=${index})
    endif()
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${target} PRIVATE orvik_filter)
    add_dependencies(libfilter_fuzz_all ${target})
    math(EXPR index "${index} + 1")
  endforeach()
endif()
