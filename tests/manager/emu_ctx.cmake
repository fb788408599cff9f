# Emulation contexts of NVMe controllers on manually stepped SPDK threads, with the host library as host.
if(TARGET qorv_kest_emu_core AND TARGET kesthost)
  qorv_add_test(test_emu_ctx SOURCES ${CMAKE_CURRENT_LIST_DIR}/emu_ctx_test.cc
    LIBS qorv_kest_emu_core qorv_emu_mgr qorv kesthost "$<LINK_LIBRARY:WHOLE_ARCHIVE,kestsim>" spdk_core
      PkgConfig::NVME
    ENV KEST_SIM_STRICT=1 NVME_KEST_LOG_LEVEL=INFO LABELS host)
endif()

# The same contexts inside a running SPDK application, reached over its socket.
if(TARGET qorv_kest_emu_core AND TARGET kesthost)
  # The objects themselves: the method registrations are static constructors nothing refers to.
  qorv_add_test(test_emu_service
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/emu_service_test.cc $<TARGET_OBJECTS:qorv_emu_mgr_obj>
    LIBS qorv_kest_emu_core qorv_emu_mgr qorv kesthost "$<LINK_LIBRARY:WHOLE_ARCHIVE,kestsim>" spdk_jsonrpc
      spdk_bdev spdk_core
    ENV KEST_SIM_STRICT=1 LABELS host)
endif()
