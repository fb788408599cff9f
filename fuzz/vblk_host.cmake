# virtio-blk descriptor chains and ring indices against a hostile driver, over the simulated virtio library.
if(TARGET qorv_virtio AND TARGET kesthost)
  qorv_add_fuzzer(fuzz_vblk_host SOURCES ${CMAKE_CURRENT_LIST_DIR}/vblk_host_fuzz.cc
    LIBS qorv_virtio kesthost "$<LINK_LIBRARY:WHOLE_ARCHIVE,kestsim>")
endif()
