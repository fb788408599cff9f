qorv_add_test(test_logger_edges SOURCES ${CMAKE_CURRENT_LIST_DIR}/logger_edge_test.cc LIBS qorv_log)
target_compile_definitions(test_logger_edges PRIVATE QORV_PROBE="${CMAKE_BINARY_DIR}/tests/logger_probe"
                           QORV_LOG_INIT_CHECK="${CMAKE_BINARY_DIR}/bin/log_init_check")
add_dependencies(test_logger_edges logger_probe log_init_check)
