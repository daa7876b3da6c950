# A store that fills its volume: the appliance and the host on a 320 MiB
# tmpfs, then on ext4, in a private mount namespace (root), driven by a script.
if(TARGET ost-appliance AND TARGET ost-host AND TARGET vd-engine AND NOT ORVIK_SANITIZER)
  add_test(NAME EngineFullDisk.ReadsDeletesStopAndOpenKeepWorking_NeedsRootNamespace
           COMMAND bash ${dir}/full_disk_test.sh ${PROJECT_SOURCE_DIR} $<TARGET_FILE:ost-appliance>
                   $<TARGET_FILE:ost-host> $<TARGET_FILE:vd-engine>)
  set_tests_properties(EngineFullDisk.ReadsDeletesStopAndOpenKeepWorking_NeedsRootNamespace PROPERTIES
                       LABELS "tools;root;namespace;loopback;appliance;multiprocess" TIMEOUT 300
                       SKIP_RETURN_CODE 77)
  add_test(NAME EngineFullDisk.OnExt4TheOpenSaysWhatItNeeds_NeedsRootNamespaceAndLoopDevice
           COMMAND bash ${dir}/full_disk_test.sh ${PROJECT_SOURCE_DIR} $<TARGET_FILE:ost-appliance>
                   $<TARGET_FILE:ost-host> $<TARGET_FILE:vd-engine> ext4)
  set_tests_properties(EngineFullDisk.OnExt4TheOpenSaysWhatItNeeds_NeedsRootNamespaceAndLoopDevice PROPERTIES
                       LABELS "tools;root;namespace;loopback;appliance;multiprocess" TIMEOUT 300
                       SKIP_RETURN_CODE 77)
endif()
