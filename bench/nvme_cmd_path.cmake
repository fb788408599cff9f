# Controller command path per IO, over the scripted lower layer with a null backend.
if(TARGET qorv_nvme_fake_lower)
  add_executable(bench_nvme_cmd_path ${CMAKE_CURRENT_LIST_DIR}/nvme_cmd_path/main.cc)
  target_link_libraries(bench_nvme_cmd_path PRIVATE qorv_nvme_ctrl_obj qorv_nvme_fake_lower qorv_nvme_fw)
  target_link_libraries(bench_nvme_cmd_path PRIVATE qorv_bench_alloc_count)
endif()
