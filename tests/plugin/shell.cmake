# The file log's tests run in mount namespaces over the fixed log path.
orvik_gtest(plugin_log_test SOURCES ${dir}/log_test.cc LIBS plugin_MT
            LABELS root namespace multiprocess SANITIZE address thread TIMEOUT 180)
list(APPEND ORVIK_CUSTOM_TESTS log_test)
