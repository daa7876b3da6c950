# The blocklets command, run as a program: needs the tool built first.
orvik_gtest(lib_quillon_c_blocklets_tool_test
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/blocklets_tool_test.cc
                    ${CMAKE_CURRENT_LIST_DIR}/partition_test_util.cc
            LIBS quillon LABELS ${ORVIK_FOLDER_LABELS} tool TIMEOUT 300)
list(APPEND ORVIK_CUSTOM_TESTS blocklets_tool_test)
if(TARGET lib_quillon_c_blocklets_tool_test AND TARGET blocklets)
  add_dependencies(lib_quillon_c_blocklets_tool_test blocklets)
endif()
