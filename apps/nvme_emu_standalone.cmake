if(TARGET kestsim AND TARGET qorv_nvme_ctrl)
  add_executable(nvme_emu_standalone ${CMAKE_CURRENT_LIST_DIR}/nvme_emu_standalone/main.cc)
  target_link_libraries(nvme_emu_standalone PRIVATE qorv_nvme_ctrl kestsim)
endif()
