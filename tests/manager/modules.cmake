# The relocatable modules as link inputs: a small program links each one (and what it needs, but not the
# library that holds the same code); a script checks the module's exported symbols with nm and that its
# static registrations ran in the program.
if(TARGET emu_mgr_module AND TARGET nvme_controller_module AND TARGET kestsim)
  get_property(emu_mgr_libs GLOBAL PROPERTY QORV_EMU_MGR_LIBS)
  list(REMOVE_ITEM emu_mgr_libs qorv_emu_mgr qorv_admin_scripts)
  list(APPEND emu_mgr_libs kest_json_rpc_client)
  set(nvme_ctrl_libs qorv_nvme_fw qorv_emu_dev qorv_io_driver qorv_prp_sgl qorv_pci_mgr qorv_regs qorv_config
    qorv_nvme_dump qorv_nvme_subsys qorv_log kest_json_rpc_client Threads::Threads)
  foreach(module emu_mgr_module nvme_controller_module)
    set(obj ${CMAKE_BINARY_DIR}/lib/${module}.o)
    set_source_files_properties(${obj} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
    add_executable(${module}_probe ${CMAKE_CURRENT_LIST_DIR}/module_probe.cc ${obj})
    add_dependencies(${module}_probe ${module})
    target_include_directories(${module}_probe PRIVATE ${CMAKE_SOURCE_DIR})
    set_target_properties(${module}_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  endforeach()
  target_link_libraries(emu_mgr_module_probe PRIVATE ${emu_mgr_libs} "$<LINK_LIBRARY:WHOLE_ARCHIVE,kestsim>")
  target_link_libraries(nvme_controller_module_probe PRIVATE ${nvme_ctrl_libs} spdk_jsonrpc spdk_core
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,kestsim>")
  add_test(NAME object_modules
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/modules_test.py ${CMAKE_BINARY_DIR}/lib ${CMAKE_BINARY_DIR}/tests)
  set_tests_properties(object_modules PROPERTIES TIMEOUT 60)
endif()
