add_library(qorv_regs STATIC ${CMAKE_CURRENT_LIST_DIR}/nvme_regs.cc)
target_include_directories(qorv_regs PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qorv_regs PUBLIC qorv_log)
