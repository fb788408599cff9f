qorv_add_test(test_logger SOURCES ${CMAKE_CURRENT_LIST_DIR}/logger_test.cc LIBS qorv_log)
target_compile_definitions(test_logger PRIVATE QORV_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
add_dependencies(test_logger log_init_check)
