# The relocatable module nvme_controller_module.o (ld -r of the controller's objects with its static
# registrations): a link input holding the same code as the library.
if(TARGET qorv_nvme_ctrl_obj)
  set(nvme_controller_module ${CMAKE_BINARY_DIR}/lib/nvme_controller_module.o)
  add_custom_command(OUTPUT ${nvme_controller_module}
    COMMAND ${CMAKE_LINKER} -r -o ${nvme_controller_module} $<TARGET_OBJECTS:qorv_nvme_ctrl_obj>
    DEPENDS $<TARGET_OBJECTS:qorv_nvme_ctrl_obj> COMMAND_EXPAND_LISTS
    COMMENT "Linking the relocatable module nvme_controller_module.o" VERBATIM)
  add_custom_target(nvme_controller_module ALL DEPENDS ${nvme_controller_module})
endif()
