# The generic server from outside: vd-server started, signalled and
# stopped as processes by a script (root for the user and group change).
if(TARGET vd-server AND TARGET vd-probe)
  add_test(NAME VdServer.FromOutsideWithRealSignals
           COMMAND bash ${dir}/vd_server_test.sh $<TARGET_FILE:vd-server> $<TARGET_FILE:vd-probe>)
  set_tests_properties(VdServer.FromOutsideWithRealSignals PROPERTIES
                       LABELS "tools;loopback;multiprocess;root" TIMEOUT 120)
endif()
