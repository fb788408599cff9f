# IO driver, endpoints and the local (POSIX-file and memory-disk) backends. Links the device layer like
# qorv_prp_sgl does: not itself (the program links qorv_emu_dev).
add_library(qorv_io_driver STATIC
  ${CMAKE_CURRENT_LIST_DIR}/nvme_emu_io_driver.cc
  ${CMAKE_CURRENT_LIST_DIR}/nvme_emu_ep.cc
  ${CMAKE_CURRENT_LIST_DIR}/nvme_local_ctrl.cc
  ${CMAKE_CURRENT_LIST_DIR}/nvme_posix_ctrl.cc
  ${CMAKE_CURRENT_LIST_DIR}/nvme_mem_ctrl.cc)
target_include_directories(qorv_io_driver PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qorv_io_driver PUBLIC qorv_prp_sgl qorv_config qorv_kest_api qorv_log Threads::Threads)
