# Emulation context manager and management methods. The objects also make the relocatable module
# emu_mgr_module.o (ld -r, with the admin scripts of this folder), a link input holding the same code as the
# libraries.
set(QORV_EMU_MGR_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/spdk_emu_mgr.cc
  ${CMAKE_CURRENT_LIST_DIR}/spdk_emu_pci.cc
  ${CMAKE_CURRENT_LIST_DIR}/spdk_emu_virtio.cc
  ${CMAKE_CURRENT_LIST_DIR}/spdk_emu_virtio_rpc.cc
  ${CMAKE_CURRENT_LIST_DIR}/nvme_spdk_subsystem_rpc.cc)
set(QORV_EMU_MGR_LIBS qorv_admin_scripts qorv_virtio qorv_spdk_ext_io qorv_pci_mgr qorv_emu_dev qorv_nvme_ctrl qorv_nvme_subsys qorv_io_threads qorv_memp
  qorv_nic_helpers qorv_config qorv_log qorv_rdma_plat qorv_kest_api spdk_jsonrpc spdk_bdev spdk_core)

add_library(qorv_emu_mgr_obj OBJECT ${QORV_EMU_MGR_SOURCES})
target_include_directories(qorv_emu_mgr_obj PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qorv_emu_mgr_obj PUBLIC ${QORV_EMU_MGR_LIBS})

add_library(qorv_emu_mgr STATIC $<TARGET_OBJECTS:qorv_emu_mgr_obj>)
target_include_directories(qorv_emu_mgr PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qorv_emu_mgr PUBLIC ${QORV_EMU_MGR_LIBS})
set_property(GLOBAL PROPERTY QORV_EMU_MGR_LIBS ${QORV_EMU_MGR_LIBS})

set(emu_mgr_module ${CMAKE_BINARY_DIR}/lib/emu_mgr_module.o)
add_custom_command(OUTPUT ${emu_mgr_module}
  COMMAND ${CMAKE_LINKER} -r -o ${emu_mgr_module} $<TARGET_OBJECTS:qorv_emu_mgr_obj>
    $<TARGET_OBJECTS:qorv_admin_scripts> $<TARGET_OBJECTS:qorv_admin_scripts_rpc_impl>
  DEPENDS $<TARGET_OBJECTS:qorv_emu_mgr_obj> $<TARGET_OBJECTS:qorv_admin_scripts>
    $<TARGET_OBJECTS:qorv_admin_scripts_rpc_impl> COMMAND_EXPAND_LISTS
  COMMENT "Linking the relocatable module emu_mgr_module.o" VERBATIM)
add_custom_target(emu_mgr_module ALL DEPENDS ${emu_mgr_module})
