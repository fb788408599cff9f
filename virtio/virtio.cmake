# virtio-blk and virtio-fs controllers over the adapter's virtio controller libraries.
add_library(qorv_virtio STATIC
  ${CMAKE_CURRENT_LIST_DIR}/virtio_blk_controller.cc
  ${CMAKE_CURRENT_LIST_DIR}/virtio_blk_backend.cc
  ${CMAKE_CURRENT_LIST_DIR}/virtio_fs_controller.cc
  ${CMAKE_CURRENT_LIST_DIR}/virtio_ctrl_common.cc)
target_include_directories(qorv_virtio PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qorv_virtio PUBLIC qorv_spdk_ext_io qorv_emu_dev qorv_pci_mgr qorv_memp qorv_kest_api
  qorv_rdma_plat qorv_log spdk_bdev spdk_core)
