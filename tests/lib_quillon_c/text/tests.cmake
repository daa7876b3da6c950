# Ropes, strings, containers, parsers, scanners, paths, versions, dates:
# pure memory work, also under ASan/UBSan.
set(T_SOURCES ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc)
set(T_LIBS ${CMAKE_DL_LIBS})
set(T_SANITIZE address)
set(T_TIMEOUT 120)
# Argument processing needs the process services (environment, prompt).
set(T_SANITIZE_rs_arg_test "")
