# virtio-fs controller rules that need no host.
if(TARGET qorv_virtio)
  qorv_add_test(test_vfs_ctrl SOURCES ${CMAKE_CURRENT_LIST_DIR}/vfs_ctrl_test.cc
    LIBS qorv_virtio "$<LINK_LIBRARY:WHOLE_ARCHIVE,kestsim>")
endif()
