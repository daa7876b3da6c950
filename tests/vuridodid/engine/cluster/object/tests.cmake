# The cluster object: blocklet table, header, cluster, body, sort records.
include(${CMAKE_CURRENT_LIST_DIR}/../cluster_tests.cmake)
