# The appliance SIGKILLed half way through a backup, started and stopped
# again: the store verifies whole at every later open, driven by a script.
if(TARGET ost-appliance AND TARGET ost-host AND TARGET vd-engine AND NOT ORVIK_SANITIZER)
  add_test(NAME EngineKilledBackup.TheRecoveredStoreVerifiesWholeAtEveryOpen
           COMMAND bash ${dir}/killed_backup_test.sh ${PROJECT_SOURCE_DIR} $<TARGET_FILE:ost-appliance>
                   $<TARGET_FILE:ost-host> $<TARGET_FILE:vd-engine>)
  set_tests_properties(EngineKilledBackup.TheRecoveredStoreVerifiesWholeAtEveryOpen PROPERTIES
                       LABELS "tools;loopback;appliance;multiprocess" TIMEOUT 300)
endif()
