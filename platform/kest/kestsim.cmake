# libkestsim: the simulated adapter, standing in for the device-emulation library.
add_library(kestsim STATIC
  ${CMAKE_CURRENT_LIST_DIR}/lib/claim.cc
  ${CMAKE_CURRENT_LIST_DIR}/lib/context.cc
  ${CMAKE_CURRENT_LIST_DIR}/lib/device.cc
  ${CMAKE_CURRENT_LIST_DIR}/lib/dma.cc
  ${CMAKE_CURRENT_LIST_DIR}/lib/faults.cc
  ${CMAKE_CURRENT_LIST_DIR}/lib/keys.cc
  ${CMAKE_CURRENT_LIST_DIR}/lib/registry.cc
  ${CMAKE_CURRENT_LIST_DIR}/verbs/provider.cc)
target_include_directories(kestsim PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(kestsim PUBLIC kestsim_common qorv_rdma_plat PkgConfig::IBVERBS PkgConfig::NVME Threads::Threads)
