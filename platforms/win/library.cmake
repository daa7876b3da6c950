# The deduplication library above the runtime for Windows: the backup-format
# filters and the Vuridodid library with its client API, every source but
# the POSIX forms.
file(GLOB_RECURSE filter_srcs CONFIGURE_DEPENDS ${ORVIK_TOP}/libfilter/*.cc)
list(FILTER filter_srcs EXCLUDE REGEX "_posix\\.cc$")
add_library(orvik_filter STATIC ${filter_srcs})
target_link_libraries(orvik_filter PUBLIC quillon)

file(GLOB_RECURSE vd_srcs CONFIGURE_DEPENDS ${ORVIK_TOP}/vuridodid/*.cc)
list(FILTER vd_srcs EXCLUDE REGEX "_posix\\.cc$")
file(GLOB vd_win CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/vuridodid/*.cc)
add_library(vuridodid STATIC ${vd_srcs} ${vd_win})
# zavo2_int.h includes its neighbours by their own names.
target_include_directories(vuridodid PRIVATE ${ORVIK_TOP}/vuridodid/api)
target_link_libraries(vuridodid PUBLIC orvik_filter quillon)
