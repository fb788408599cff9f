add_executable(bdev_bench ${CMAKE_CURRENT_LIST_DIR}/bdev/bdev_bench.cc)
target_link_libraries(bdev_bench PRIVATE spdk_bdev spdk_core)
target_include_directories(bdev_bench PRIVATE ${CMAKE_SOURCE_DIR})
