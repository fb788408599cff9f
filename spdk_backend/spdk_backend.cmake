# The SPDK-bdev backend of the NVMe controller (endpoint type 4). Linked whole where controllers are made: the
# IO driver finds it through weak references.
add_library(qorv_spdk_backend STATIC
  ${CMAKE_CURRENT_LIST_DIR}/nvme_spdk_ctrl.cc
  ${CMAKE_CURRENT_LIST_DIR}/nvme_spdk_io.cc
  ${CMAKE_CURRENT_LIST_DIR}/nvme_spdk_rpc.cc)
target_include_directories(qorv_spdk_backend PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qorv_spdk_backend PUBLIC qorv_spdk_ext_io qorv_io_driver qorv_prp_sgl qorv_emu_dev qorv_pci_mgr
  qorv_nvme_subsys qorv_nic_helpers qorv_memp qorv_config qorv_log spdk_bdev spdk_jsonrpc PkgConfig::UUID)
