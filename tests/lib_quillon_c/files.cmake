# Containers, scanners and parsers: pure memory work, also run under
# AddressSanitizer+UBSan.
foreach(t array hash_table rs_scanner_backends comline linemac)
  orvik_gtest(lib_quillon_c_${t}_test SOURCES ${dir}/${t}_test.cc LIBS quillon ${CMAKE_DL_LIBS}
              LABELS files SANITIZE address TIMEOUT 120)
  list(APPEND ORVIK_CUSTOM_TESTS ${t}_test)
endforeach()

# Argument processing needs the process services (environment, prompt).
list(APPEND ORVIK_CUSTOM_TESTS rs_arg_test)
orvik_gtest(lib_quillon_c_rs_arg_test SOURCES ${dir}/rs_arg_test.cc LIBS quillon LABELS files)
