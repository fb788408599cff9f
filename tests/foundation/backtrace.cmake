# A helper that opens the logger like a program and then faults, freezes or logs in odd places.
add_executable(logger_probe ${CMAKE_CURRENT_LIST_DIR}/logger_probe.cc)
target_link_libraries(logger_probe PRIVATE qorv_log)
set_target_properties(logger_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

qorv_add_test(test_backtrace SOURCES ${CMAKE_CURRENT_LIST_DIR}/backtrace_test.cc LIBS qorv_log)
target_compile_definitions(test_backtrace PRIVATE QORV_PROBE="${CMAKE_BINARY_DIR}/tests/logger_probe")
add_dependencies(test_backtrace logger_probe)
