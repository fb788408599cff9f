# virtio-blk and virtio-fs controllers driven by the host library's virtio drivers through the simulated adapter.
if(TARGET qorv_virtio AND TARGET kesthost)
  qorv_add_test(test_vblk_host SOURCES ${CMAKE_CURRENT_LIST_DIR}/vblk_host_test.cc
    LIBS qorv_virtio qorv_io_threads kesthost "$<LINK_LIBRARY:WHOLE_ARCHIVE,kestsim>" ENV KEST_SIM_STRICT=1)
endif()
