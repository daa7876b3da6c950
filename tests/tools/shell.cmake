# The host driver runs the built plug-ins; one case needs a mount namespace.
orvik_gtest(tools_ost_host_test SOURCES ${dir}/ost_host_test.cc LIBS plugin_MT
            LABELS root namespace TIMEOUT 120)
list(APPEND ORVIK_CUSTOM_TESTS ost_host_test)
