# The Windows build's XDR layer, checked on Linux against libtirpc: the layer
# and the ost codecs compiled against it go into a library of their own
# that the test loads, so the two XDR implementations never share symbols.
set(win_codecs ${CMAKE_CURRENT_BINARY_DIR}/win_xdr_codecs.h)
file(STRINGS ${PROJECT_SOURCE_DIR}/plugin/ost_xdr.h decls
     REGEX "^bool_t xdr_ost_[a-z0-9_]+\\(XDR\\* x, [a-z0-9_]+\\* r\\);")
set(list "// generated from plugin/ost_xdr.h\n")
foreach(d ${decls})
  string(REGEX REPLACE "^bool_t (xdr_ost_[a-z0-9_]+)\\(XDR\\* x, ([a-z0-9_]+)\\* r\\);.*" "CODEC(\\1, \\2)" row "${d}")
  string(APPEND list "${row}\n")
endforeach()
file(CONFIGURE OUTPUT ${win_codecs} CONTENT "${list}")
# Only the layer's rpc/ headers: the other compatibility headers beside them
# are for mingw and would shadow the system's own here.
set(win_xdr_inc ${CMAKE_CURRENT_BINARY_DIR}/win_xdr_include)
file(MAKE_DIRECTORY ${win_xdr_inc})
file(CREATE_LINK ${PROJECT_SOURCE_DIR}/platforms/win/include/rpc ${win_xdr_inc}/rpc SYMBOLIC)
if(NOT ORVIK_SANITIZER OR ORVIK_SANITIZER STREQUAL "address")
  add_library(win_xdr_shim MODULE ${dir}/win_xdr_shim.cc
              ${PROJECT_SOURCE_DIR}/platforms/win/xdr.cc ${PROJECT_SOURCE_DIR}/platforms/win/xdr_mem.cc
              ${PROJECT_SOURCE_DIR}/platforms/win/xdr_rec.cc ${PROJECT_SOURCE_DIR}/plugin/ost_xdr.cc)
  target_include_directories(win_xdr_shim BEFORE PRIVATE ${win_xdr_inc}
                             ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR})
  target_link_options(win_xdr_shim PRIVATE -Wl,-Bsymbolic)
endif()
# Not under the sanitizers: the shim is opened with RTLD_DEEPBIND, which
# their runtime refuses.
orvik_gtest(plugin_win_xdr_test SOURCES ${dir}/win_xdr_test.cc LIBS plugin_MT ${CMAKE_DL_LIBS})
list(APPEND ORVIK_CUSTOM_TESTS win_xdr_test)
if(TARGET plugin_win_xdr_test)
  add_dependencies(plugin_win_xdr_test win_xdr_shim)
  target_include_directories(plugin_win_xdr_test PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
  target_compile_definitions(plugin_win_xdr_test PRIVATE WIN_XDR_SHIM="$<TARGET_FILE:win_xdr_shim>")
endif()
