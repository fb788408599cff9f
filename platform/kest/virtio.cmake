# The virtio controller libraries (virtio-blk, virtio-fs and their common calls), inside libkestsim.
target_sources(kestsim PRIVATE ${CMAKE_CURRENT_LIST_DIR}/virtio/ctrl_stub.cc)
