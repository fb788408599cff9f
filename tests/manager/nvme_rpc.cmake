# The NVMe subsystem, controller and namespace methods in a running SPDK application, with the host library.
if(TARGET qorv_kest_emu_core AND TARGET kesthost)
  qorv_add_test(test_nvme_rpc SOURCES ${CMAKE_CURRENT_LIST_DIR}/nvme_rpc_test.cc
    LIBS qorv_kest_emu_core qorv_emu_mgr qorv kesthost "$<LINK_LIBRARY:WHOLE_ARCHIVE,kestsim>" spdk_jsonrpc
      spdk_bdev spdk_core PkgConfig::NVME
    ENV KEST_SIM_STRICT=1 LABELS host)
endif()
