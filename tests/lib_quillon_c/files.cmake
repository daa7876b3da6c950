# Containers, scanners and parsers: pure memory work, also run under
# AddressSanitizer+UBSan.  They compile their modules in directly.
set(files_dir ${PROJECT_SOURCE_DIR}/lib_quillon_c)
set(files_core
  ${files_dir}/low/low_log.cc ${files_dir}/rs_assert.cc ${files_dir}/stacktrace.cc
  ${files_dir}/mem_thin.cc ${files_dir}/usebanks.cc ${files_dir}/objtable.cc
  ${files_dir}/rs_mutex.cc ${files_dir}/condition.cc ${files_dir}/errstack.cc
  ${files_dir}/rope.cc ${files_dir}/rs_string.cc ${files_dir}/array.cc ${files_dir}/rs_random.cc)
set(files_modules_hash_table hash_table)
set(files_modules_array "")
set(files_modules_rs_scanner_backends rs_scanner_backends)
set(files_modules_comline comline)
set(files_modules_linemac linemac)
foreach(t array hash_table rs_scanner_backends comline linemac)
  set(srcs ${dir}/${t}_test.cc ${files_core})
  foreach(m ${files_modules_${t}})
    list(APPEND srcs ${files_dir}/${m}.cc)
  endforeach()
  orvik_gtest(lib_quillon_c_${t}_test SOURCES ${srcs} LIBS ${CMAKE_DL_LIBS}
              LABELS files SANITIZE address TIMEOUT 120)
  list(APPEND ORVIK_CUSTOM_TESTS ${t}_test)
endforeach()

# Argument processing needs the process services (environment, prompt).
list(APPEND ORVIK_CUSTOM_TESTS rs_arg_test)
if(EXISTS ${files_dir}/miscsys.cc)
  orvik_gtest(lib_quillon_c_rs_arg_test SOURCES ${dir}/rs_arg_test.cc LIBS quillon LABELS files)
endif()
