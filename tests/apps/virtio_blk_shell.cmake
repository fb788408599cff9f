qorv_add_test(test_virtio_blk_shell SOURCES ${CMAKE_CURRENT_LIST_DIR}/virtio_blk_shell_test.cc LIBS qorv_log)
target_compile_definitions(test_virtio_blk_shell PRIVATE QORV_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
add_dependencies(test_virtio_blk_shell virtio_blk_kest_spdk_emu)
