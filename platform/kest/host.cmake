# libkesthost: the host side (function mapping and an NVMe host driver).
add_library(kesthost STATIC
  ${CMAKE_CURRENT_LIST_DIR}/host/host.cc
  ${CMAKE_CURRENT_LIST_DIR}/host/nvme_host.cc
  ${CMAKE_CURRENT_LIST_DIR}/host/nvme_rpc.cc
  ${CMAKE_CURRENT_LIST_DIR}/host/virtio_host.cc)
target_include_directories(kesthost PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(kesthost PUBLIC kestsim_common PkgConfig::NVME Threads::Threads)
