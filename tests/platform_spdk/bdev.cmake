qorv_add_test(test_spdk_bdev SOURCES ${CMAKE_CURRENT_LIST_DIR}/bdev_test.cc LIBS spdk_bdev spdk_core)
