qorv_add_test(test_config SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_test.cc LIBS qorv_config PkgConfig::UUID)
