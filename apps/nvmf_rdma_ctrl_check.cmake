if(TARGET kestsim)
  add_executable(nvmf_rdma_ctrl_check ${CMAKE_CURRENT_LIST_DIR}/nvmf_rdma_ctrl_check/main.cc)
  target_link_libraries(nvmf_rdma_ctrl_check PRIVATE qorv_nvmf qorv_emu_dev kestsim)
endif()
