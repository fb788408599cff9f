qorv_add_test(test_nic_helpers SOURCES ${CMAKE_CURRENT_LIST_DIR}/nic_helpers_test.cc LIBS qorv_nic_helpers)
