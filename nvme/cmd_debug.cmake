add_library(qorv_nvme_dump STATIC ${CMAKE_CURRENT_LIST_DIR}/cmd_debug.cc)
target_include_directories(qorv_nvme_dump PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qorv_nvme_dump PUBLIC qorv_log)
