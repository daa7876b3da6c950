# The whole road on the engine: the host driver against appliances on the
# engine (tar generations over Loxen and the zavo server path, kills and
# restarts, deletes with compaction, duplication between two appliances).
orvik_gtest(tools_vd_engine_e2e_test SOURCES ${dir}/vd_engine_e2e_test.cc LIBS plugin_MT
            LABELS root namespace loopback appliance multiprocess TIMEOUT 600)
list(APPEND ORVIK_CUSTOM_TESTS vd_engine_e2e_test)
if(TARGET tools_vd_engine_e2e_test)
  target_compile_definitions(tools_vd_engine_e2e_test PRIVATE
                             ORVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(TARGET ost-appliance)
    add_dependencies(tools_vd_engine_e2e_test ost-appliance ost-host vd-engine)
  endif()
  if(TARGET orvik-test-mount)
    add_dependencies(tools_vd_engine_e2e_test orvik-test-mount)
  endif()
endif()
