if(TARGET kestsim AND TARGET qorv_nvme_ctrl)
  add_executable(nvme_emu_standalone ${CMAKE_CURRENT_LIST_DIR}/nvme_emu_standalone/main.cc)
  # The adapter library is linked whole: the device layer that calls it comes later on the link line.
  target_link_libraries(nvme_emu_standalone PRIVATE qorv "$<LINK_LIBRARY:WHOLE_ARCHIVE,kestsim>")
  # The endpoint finds the NVMe-oF backend only at link time.
  if(TARGET qorv_nvmf_backend)
    target_link_libraries(nvme_emu_standalone PRIVATE qorv_nvmf_backend)
  endif()
endif()
