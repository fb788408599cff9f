# The virtio controller libraries (virtio-blk, virtio-fs and their common engine), inside libkestsim.
target_sources(kestsim PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/virtio/vctrl.cc
  ${CMAKE_CURRENT_LIST_DIR}/virtio_blk/blk_ctrl.cc
  ${CMAKE_CURRENT_LIST_DIR}/virtio_fs/fs_ctrl.cc)
