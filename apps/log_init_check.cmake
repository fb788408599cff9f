add_executable(log_init_check ${CMAKE_CURRENT_LIST_DIR}/log_init_check/main.cc)
target_link_libraries(log_init_check PRIVATE qorv_log)
