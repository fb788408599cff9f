qorv_add_test(test_memp SOURCES ${CMAKE_CURRENT_LIST_DIR}/memp_test.cc LIBS qorv_memp)
