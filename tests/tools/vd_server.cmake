# The generic server from outside: vd-server started, signalled and
# stopped as processes by a script (root for the user and group change).
# Sanitizer builds do not build the programs (only what their tests link).
if(TARGET vd-server AND TARGET vd-probe AND NOT ORVIK_SANITIZER)
  add_test(NAME VdServer.FromOutsideWithRealSignals
           COMMAND bash ${dir}/vd_server_test.sh $<TARGET_FILE:vd-server> $<TARGET_FILE:vd-probe>)
  set_tests_properties(VdServer.FromOutsideWithRealSignals PROPERTIES
                       LABELS "tools;loopback;multiprocess;root" TIMEOUT 120
                       # Most of its minute is waiting: started first, it
                       # overlaps the rest instead of ending the run alone.
                       COST 1000)
endif()
