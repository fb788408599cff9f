# Queue-type layers of an emulated NVMe device.
add_library(qorv_emu_qtype STATIC ${CMAKE_CURRENT_LIST_DIR}/nvme_emu_qtype.cc)
target_include_directories(qorv_emu_qtype PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qorv_emu_qtype PUBLIC qorv_config qorv_log)
