# The deduplication library above the runtime for Windows: the backup-format
# filters and the Vuridodid library with its client API, every source but
# the POSIX forms.
file(GLOB_RECURSE filter_srcs CONFIGURE_DEPENDS ${ORVIK_TOP}/libfilter/*.cc)
list(FILTER filter_srcs EXCLUDE REGEX "_posix\\.cc$")
add_library(orvik_filter STATIC ${filter_srcs})
target_link_libraries(orvik_filter PUBLIC quillon)

file(GLOB_RECURSE vd_srcs CONFIGURE_DEPENDS ${ORVIK_TOP}/vuridodid/*.cc)
list(FILTER vd_srcs EXCLUDE REGEX "_posix\\.cc$")
# The local engine serves the appliance and tools, never the DLL: here it is
# only compiled, to keep it portable, at the cheapest optimisation.
set(engine_srcs ${vd_srcs})
list(FILTER engine_srcs INCLUDE REGEX "/vuridodid/lib/engine/")
list(FILTER vd_srcs EXCLUDE REGEX "/vuridodid/lib/engine/")
file(GLOB vd_win CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/vuridodid/*.cc)
add_library(vuridodid STATIC ${vd_srcs} ${vd_win})
# zavo2_int.h includes its neighbours by their own names.
target_include_directories(vuridodid PRIVATE ${ORVIK_TOP}/vuridodid/api)
target_link_libraries(vuridodid PUBLIC orvik_filter quillon)

add_library(vuridodid_engine STATIC ${engine_srcs})
target_compile_options(vuridodid_engine PRIVATE -O0 -g0)
target_link_libraries(vuridodid_engine PUBLIC vuridodid)
