# The virtio-blk application shell links the SPDK runtime alone (and its RPC server when that is built).
add_executable(virtio_blk_kest_spdk_emu ${CMAKE_CURRENT_LIST_DIR}/virtio_blk_kest_spdk_emu/virtio_blk_kest_spdk_main.cc)
if(TARGET spdk_jsonrpc)
  target_link_libraries(virtio_blk_kest_spdk_emu PRIVATE spdk_jsonrpc)
endif()
# SPDK's standard bdev modules and their methods, as an SPDK application links them.
if(TARGET spdk_bdev)
  target_link_libraries(virtio_blk_kest_spdk_emu PRIVATE spdk_bdev)
endif()
target_link_libraries(virtio_blk_kest_spdk_emu PRIVATE spdk_core)
