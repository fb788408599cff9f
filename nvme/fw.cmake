# Firmware slots and the package-information page. fw_cmds.cc is reached only from the controller's
# admin commands (qorv_nvme_ctrl), which brings the controller symbols it calls back.
add_library(qorv_nvme_fw STATIC ${CMAKE_CURRENT_LIST_DIR}/fw.cc ${CMAKE_CURRENT_LIST_DIR}/fw_cmds.cc)
target_include_directories(qorv_nvme_fw PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qorv_nvme_fw PUBLIC qorv_pyrunner qorv_prp_sgl qorv_io_driver qorv_json qorv_log
  qorv_rdma_plat)
