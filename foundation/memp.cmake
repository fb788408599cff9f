# DMA memory pool and resource manager. memp_req.cc reads the transfer-context layouts of the device and IO
# layers (headers only; nothing of theirs is linked).
add_library(qorv_memp STATIC ${CMAKE_CURRENT_LIST_DIR}/memp.cc ${CMAKE_CURRENT_LIST_DIR}/memp_req.cc)
target_include_directories(qorv_memp PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qorv_memp PUBLIC qorv_io_threads qorv_log atomic PRIVATE qorv_kest_api)
