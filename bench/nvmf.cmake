# The NVMe-oF transport's cost per IO on the in-process target.
if(TARGET qorv_test_nvmf_target)
  add_executable(nvmf_bench ${CMAKE_CURRENT_LIST_DIR}/nvmf/main.cc)
  target_link_libraries(nvmf_bench PRIVATE qorv_test_nvmf_target qorv_nvmf qorv_emu_dev kestsim)
endif()
