qorv_add_test(test_nvme_fw SOURCES ${CMAKE_CURRENT_LIST_DIR}/fw_test.cc LIBS qorv_nvme_fw PkgConfig::NVME)
target_compile_definitions(test_nvme_fw PRIVATE QORV_ZXK_FIXTURE="${CMAKE_CURRENT_LIST_DIR}/zxk_admin_fixture.py")
# The commands and log pages over stand-in host transfers.
qorv_add_test(test_nvme_fw_cmds SOURCES ${CMAKE_CURRENT_LIST_DIR}/fw_cmds_test.cc LIBS qorv_nvme_fw PkgConfig::NVME)
target_compile_definitions(test_nvme_fw_cmds PRIVATE QORV_ZXK_FIXTURE="${CMAKE_CURRENT_LIST_DIR}/zxk_admin_fixture.py")
