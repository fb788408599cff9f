# The RDMA-domain bdev: data of memory-domain IO moves through the adapter's DMA queues. Programs link the
# adapter library (kestsim here) beside it.
add_library(spdk_bdev_rdma STATIC ${CMAKE_CURRENT_LIST_DIR}/bdev/bdev_rdma.cc)
target_include_directories(spdk_bdev_rdma PRIVATE ${CMAKE_CURRENT_LIST_DIR}/bdev)
target_link_libraries(spdk_bdev_rdma PUBLIC spdk_bdev qorv_kest_api)
