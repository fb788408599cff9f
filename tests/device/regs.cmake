qorv_add_test(test_nvme_regs SOURCES ${CMAKE_CURRENT_LIST_DIR}/regs_test.cc LIBS qorv_regs PkgConfig::NVME)
