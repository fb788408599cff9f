# nvmf_ctrl_probe; its body is a library so that tests can run it on the in-process target.
add_library(qorv_nvmf_probe STATIC ${CMAKE_CURRENT_LIST_DIR}/nvmf_ctrl_probe/probe.cc)
target_include_directories(qorv_nvmf_probe PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qorv_nvmf_probe PUBLIC qorv_nvmf_backend)
if(TARGET kestsim)
  add_executable(nvmf_ctrl_probe ${CMAKE_CURRENT_LIST_DIR}/nvmf_ctrl_probe/main.cc)
  target_link_libraries(nvmf_ctrl_probe PRIVATE qorv_nvmf_probe qorv_nvmf qorv_emu_dev kestsim)
endif()
