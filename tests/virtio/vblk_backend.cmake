# The virtio-blk backend operations and bdev close on manually polled SPDK threads.
if(TARGET qorv_virtio)
  qorv_add_test(test_vblk_backend SOURCES ${CMAKE_CURRENT_LIST_DIR}/vblk_backend_test.cc
    LIBS qorv_virtio qorv_io_threads "$<LINK_LIBRARY:WHOLE_ARCHIVE,kestsim>" ENV KEST_SIM_STRICT=1)
endif()
