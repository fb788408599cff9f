# SPDK IO-thread manager.
add_library(qorv_io_threads STATIC ${CMAKE_CURRENT_LIST_DIR}/io_threads.cc)
target_include_directories(qorv_io_threads PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qorv_io_threads PUBLIC qorv_log spdk_core)
