# The image road through the host driver: root, a mount namespace, the test
# appliance and both plug-in builds.
orvik_gtest(tools_pgnimage_host_test SOURCES ${dir}/pgnimage_host_test.cc LIBS plugin_MT
            LABELS root namespace loopback appliance multiprocess TIMEOUT 240)
list(APPEND ORVIK_CUSTOM_TESTS pgnimage_host_test)
if(TARGET tools_pgnimage_host_test AND TARGET ost-appliance)
  add_dependencies(tools_pgnimage_host_test ost-appliance ost-host)
  if(TARGET orvik-test-mount)
    add_dependencies(tools_pgnimage_host_test orvik-test-mount)
  endif()
endif()

# The Loxen and zavo server roads through the host driver, plain and over
# TLS, with both plug-in builds: root, a mount namespace and the test appliance.
orvik_gtest(tools_pgnzavo_host_test SOURCES ${dir}/pgnzavo_host_test.cc LIBS plugin_MT vd_store
            LABELS root namespace loopback appliance multiprocess TIMEOUT 180)
list(APPEND ORVIK_CUSTOM_TESTS pgnzavo_host_test)
if(TARGET tools_pgnzavo_host_test AND TARGET ost-appliance)
  add_dependencies(tools_pgnzavo_host_test ost-appliance ost-host)
  if(TARGET orvik-test-mount)
    add_dependencies(tools_pgnzavo_host_test orvik-test-mount)
  endif()
endif()

# The appliance's image and deduplication handlers, linked into tests that
# call them without a connection.
set(appliance_image_handlers
    ${PROJECT_SOURCE_DIR}/tools/appliance/ost_dedup_handlers.cc
    ${PROJECT_SOURCE_DIR}/tools/appliance/vd_tag_refs.cc
    ${PROJECT_SOURCE_DIR}/tools/appliance/vd_backend.cc
    ${PROJECT_SOURCE_DIR}/tools/appliance/ost_image_handlers.cc
    ${PROJECT_SOURCE_DIR}/tools/appliance/ost_record_files.cc
    ${PROJECT_SOURCE_DIR}/tools/appliance/dm_service.cc
    ${PROJECT_SOURCE_DIR}/tools/appliance/xcomm_server.cc)

# The appliance's records of deduplicated images, from any bytes.
orvik_gtest(tools_ost_dedup_records_test SOURCES ${dir}/ost_dedup_records_test.cc
            ${appliance_image_handlers} LIBS plugin_MT vd_store SANITIZE address)
list(APPEND ORVIK_CUSTOM_TESTS ost_dedup_records_test)

# The same records under a fail, stop or power loss at every write, sync
# and rename.
orvik_gtest(tools_ost_records_power_test SOURCES ${dir}/ost_records_power_test.cc
            ${ORVIK_TESTS}/lib_quillon_c/support/fault_file_test_util.cc
            ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc
            ${ORVIK_TESTS}/vuridodid/support/bp_test_util.cc
            ${appliance_image_handlers} LIBS plugin_MT vd_store)
list(APPEND ORVIK_CUSTOM_TESTS ost_records_power_test)

# The appliance's image handlers: complete images only, read opens of others
# refused.
orvik_gtest(tools_ost_image_open_test SOURCES ${dir}/ost_image_open_test.cc
            ${appliance_image_handlers} LIBS plugin_MT vd_store SANITIZE address)
list(APPEND ORVIK_CUSTOM_TESTS ost_image_open_test)

# Data-mover reads of deduplicated images out of the simple store.
orvik_gtest(tools_vd_tag_read_test SOURCES ${dir}/vd_tag_read_test.cc
            ${PROJECT_SOURCE_DIR}/tools/appliance/vd_tag_refs.cc
            ${PROJECT_SOURCE_DIR}/tools/appliance/vd_backend.cc
            ${ORVIK_TESTS}/lib_quillon_c/support/core_test_util.cc
            ${ORVIK_TESTS}/vuridodid/support/bp_test_util.cc
            LIBS plugin_MT vd_store SANITIZE address thread)
list(APPEND ORVIK_CUSTOM_TESTS vd_tag_read_test)

# The settings of the appliance's new engine stores.
orvik_gtest(tools_vd_backend_test SOURCES ${dir}/vd_backend_test.cc
            ${PROJECT_SOURCE_DIR}/tools/appliance/vd_backend.cc
            ${ORVIK_TESTS}/vuridodid/support/bp_test_util.cc
            LIBS plugin_MT vd_store)
list(APPEND ORVIK_CUSTOM_TESTS vd_backend_test)

# The appliance's catalogue damaged one file at a time between a backup and
# a restore through the host driver: root, a mount namespace, the test
# appliance.
orvik_gtest(tools_ost_catalogue_damage_host_test SOURCES ${dir}/ost_catalogue_damage_host_test.cc
            LIBS plugin_MT LABELS root namespace loopback appliance multiprocess TIMEOUT 300)
list(APPEND ORVIK_CUSTOM_TESTS ost_catalogue_damage_host_test)
if(TARGET tools_ost_catalogue_damage_host_test AND TARGET ost-appliance)
  add_dependencies(tools_ost_catalogue_damage_host_test ost-appliance ost-host)
  if(TARGET orvik-test-mount)
    add_dependencies(tools_ost_catalogue_damage_host_test orvik-test-mount)
  endif()
endif()
