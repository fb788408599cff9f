qorv_add_test(test_spdk_thread SOURCES ${CMAKE_CURRENT_LIST_DIR}/thread_test.cc LIBS spdk_core)
qorv_add_test(test_spdk_app SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_test.cc LIBS spdk_core spdk_dpdk)
