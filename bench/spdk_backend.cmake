# SPDK-bdev backend: host IO through the adapter into the backend on null, RDMA-domain and malloc bdevs.
if(TARGET kestsim AND TARGET kesthost AND TARGET qorv_spdk_backend)
  add_executable(spdk_backend_bench ${CMAKE_CURRENT_LIST_DIR}/spdk_backend/spdk_backend_bench.cc
    ${CMAKE_CURRENT_LIST_DIR}/e2e/null_ctrl.cc)
  target_include_directories(spdk_backend_bench PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(spdk_backend_bench PRIVATE qorv spdk_bdev_rdma spdk_bdev spdk_core kesthost
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,kestsim>" PkgConfig::NVME Threads::Threads)
endif()
