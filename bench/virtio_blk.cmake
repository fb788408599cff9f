# virtio-blk cost per request: the controller on a null bdev beside the virtio-blk library alone.
if(TARGET qorv_virtio AND TARGET kesthost)
  add_executable(virtio_blk_bench ${CMAKE_CURRENT_LIST_DIR}/virtio_blk/virtio_blk_bench.cc)
  target_include_directories(virtio_blk_bench PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(virtio_blk_bench PRIVATE qorv_virtio qorv_io_threads kesthost
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,kestsim>" qorv_bench_alloc_count)
endif()
