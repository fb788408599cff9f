# Network-interface and RDMA-device helpers.
add_library(qorv_nic_helpers STATIC ${CMAKE_CURRENT_LIST_DIR}/nic_helpers.cc)
target_include_directories(qorv_nic_helpers PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qorv_nic_helpers PUBLIC qorv_log)
