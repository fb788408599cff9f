# The controller's objects, shared by the library and by tests that run them over a scripted lower layer.
add_library(qorv_nvme_ctrl_obj OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/nvme_ctrl.cc
  ${CMAKE_CURRENT_LIST_DIR}/nvme_ctrl_regs.cc
  ${CMAKE_CURRENT_LIST_DIR}/nvme_ctrl_queues.cc
  ${CMAKE_CURRENT_LIST_DIR}/nvme_ctrl_ns.cc
  ${CMAKE_CURRENT_LIST_DIR}/nvme_ctrl_admin.cc
  ${CMAKE_CURRENT_LIST_DIR}/nvme_rpc_tunnel.cc)
target_include_directories(qorv_nvme_ctrl_obj PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qorv_nvme_ctrl_obj PUBLIC qorv_kest_api kest_json_rpc_client qorv_config qorv_nvme_dump qorv_nvme_subsys qorv_log
  PkgConfig::IBVERBS Threads::Threads)

if(TARGET qorv_emu_dev AND TARGET qorv_io_driver)
add_library(qorv_nvme_ctrl STATIC $<TARGET_OBJECTS:qorv_nvme_ctrl_obj>)
target_include_directories(qorv_nvme_ctrl PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qorv_nvme_ctrl PUBLIC kest_json_rpc_client qorv_nvme_fw qorv_emu_dev qorv_io_driver qorv_prp_sgl qorv_pci_mgr qorv_regs
  qorv_config qorv_nvme_dump qorv_nvme_subsys qorv_log Threads::Threads)
endif()
