qorv_add_test(test_nvme_cmd_dump SOURCES ${CMAKE_CURRENT_LIST_DIR}/cmd_debug_test.cc LIBS qorv_nvme_dump PkgConfig::NVME)
qorv_add_test(test_nvme_subsys SOURCES ${CMAKE_CURRENT_LIST_DIR}/subsys_test.cc LIBS qorv_nvme_subsys)
