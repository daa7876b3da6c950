# The benchmark scripts from outside: dedup-bench run end to end at a small
# size on the build under test, the scripts' loopback reservation beside
# the tests', and an appliance on a busy port naming it.  Sanitizer builds
# do not build the programs.
if(TARGET ost-appliance AND TARGET ost-host AND NOT ORVIK_SANITIZER)
  add_test(NAME BenchScripts.DedupBenchReservationAndBusyPort
           COMMAND bash ${dir}/bench_scripts_test.sh ${PROJECT_SOURCE_DIR})
  set_tests_properties(BenchScripts.DedupBenchReservationAndBusyPort PROPERTIES
                       LABELS "tools;loopback;appliance;multiprocess" TIMEOUT 300
                       ENVIRONMENT "ORVIK_BUILD_DIR=${PROJECT_BINARY_DIR}")
endif()
