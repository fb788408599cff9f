qorv_add_test(test_spdk_json SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_test.cc LIBS spdk_json)
