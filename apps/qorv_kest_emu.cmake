# The emulation service: SPDK's application framework, RPC server and bdev modules plus the system.
if(TARGET kestsim AND TARGET qorv_emu_mgr AND TARGET qorv_spdk_ext_io)
  # The module start and stop sequences, also linked by their tests.
  add_library(qorv_kest_emu_core STATIC ${CMAKE_CURRENT_LIST_DIR}/qorv_kest_emu/qorv_kest_spdk.cc)
  target_include_directories(qorv_kest_emu_core PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(qorv_kest_emu_core PUBLIC qorv_emu_mgr qorv_spdk_ext_io qorv_pci_mgr qorv_io_threads
    qorv_rdma_plat qorv_log)
  set(qorv_kest_emu_sources
    ${CMAKE_CURRENT_LIST_DIR}/qorv_kest_emu/qorv_kest_emu_main.cc
    # The objects themselves: the method registrations are static constructors nothing refers to.
    $<TARGET_OBJECTS:qorv_emu_mgr_obj>)
  add_executable(qorv_kest_emu ${qorv_kest_emu_sources})
  target_include_directories(qorv_kest_emu PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(qorv_kest_emu PRIVATE qorv_kest_emu_core qorv_emu_mgr qorv_admin_scripts_rpc qorv_spdk_ext_io qorv spdk_jsonrpc spdk_bdev spdk_core
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,kestsim>")
  # The endpoint finds the NVMe-oF backend only at link time.
  if(TARGET qorv_nvmf_backend)
    target_link_libraries(qorv_kest_emu PRIVATE qorv_nvmf_backend)
  endif()
endif()
