qorv_add_test(test_io_threads SOURCES ${CMAKE_CURRENT_LIST_DIR}/io_threads_test.cc LIBS qorv_io_threads)
