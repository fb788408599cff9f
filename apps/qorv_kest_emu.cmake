# The emulation service: SPDK's application framework, RPC server and bdev modules plus the system.
if(TARGET kestsim AND TARGET qorv_emu_mgr AND TARGET qorv_spdk_ext_io)
  set(qorv_kest_emu_sources
    ${CMAKE_CURRENT_LIST_DIR}/qorv_kest_emu/qorv_kest_emu_main.cc
    ${CMAKE_CURRENT_LIST_DIR}/qorv_kest_emu/qorv_kest_spdk.cc
    # The objects themselves: the method registrations are static constructors nothing refers to.
    $<TARGET_OBJECTS:qorv_emu_mgr_obj>)
  add_executable(qorv_kest_emu ${qorv_kest_emu_sources})
  target_include_directories(qorv_kest_emu PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(qorv_kest_emu PRIVATE qorv_emu_mgr qorv_spdk_ext_io qorv spdk_jsonrpc spdk_bdev spdk_core
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,kestsim>")
endif()
