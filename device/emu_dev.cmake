# Emulated NVMe device, zero-copy keys, emulated queues and host DMA.
add_library(qorv_emu_dev STATIC
  ${CMAKE_CURRENT_LIST_DIR}/nvme_emu_dev.cc
  ${CMAKE_CURRENT_LIST_DIR}/nvme_emu_zcopy.cc
  ${CMAKE_CURRENT_LIST_DIR}/nvme_emu_queue.cc)
target_include_directories(qorv_emu_dev PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qorv_emu_dev PUBLIC qorv_emu_qtype qorv_pci_mgr qorv_regs qorv_config qorv_memp qorv_kest_api
  qorv_rdma_plat qorv_log)
