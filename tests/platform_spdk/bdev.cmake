qorv_add_test(test_spdk_bdev SOURCES ${CMAKE_CURRENT_LIST_DIR}/bdev_test.cc LIBS spdk_bdev spdk_core)

# The bdev methods over the socket of the virtio-blk shell, an SPDK application that links the bdev modules.
add_test(NAME spdk_bdev_rpc
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/bdev_rpc.py $<TARGET_FILE:virtio_blk_kest_spdk_emu>)
set_tests_properties(spdk_bdev_rpc PROPERTIES TIMEOUT 120)

# Ext IO of an RDMA-domain bdev through the simulated adapter's cross-function keys.
if(TARGET kestsim AND TARGET kesthost)
  qorv_add_test(test_spdk_bdev_zcopy SOURCES ${CMAKE_CURRENT_LIST_DIR}/bdev_kest_test.cc
    LIBS spdk_bdev spdk_core kesthost "$<LINK_LIBRARY:WHOLE_ARCHIVE,kestsim>" ENV KEST_SIM_STRICT=1)
  target_include_directories(test_spdk_bdev_zcopy PRIVATE ${CMAKE_SOURCE_DIR})
endif()
