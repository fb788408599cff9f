# Controller logic over a scripted device layer and IO driver.
add_library(qorv_nvme_fake_lower STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_lower.cc)
target_include_directories(qorv_nvme_fake_lower PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qorv_nvme_fake_lower PUBLIC qorv_kest_api qorv_emu_qtype qorv_regs qorv_config qorv_log PkgConfig::IBVERBS)
qorv_add_test(test_nvme_ctrl SOURCES ${CMAKE_CURRENT_LIST_DIR}/ctrl_test.cc
  LIBS qorv_nvme_ctrl_obj qorv_nvme_fake_lower qorv_nvme_fw PkgConfig::NVME)

if(TARGET qorv_nvme_ctrl AND TARGET kesthost)
  qorv_add_test(test_nvme_ctrl_host SOURCES ${CMAKE_CURRENT_LIST_DIR}/ctrl_host_test.cc
    LIBS qorv_nvme_ctrl "$<LINK_LIBRARY:WHOLE_ARCHIVE,kestsim>" kesthost PkgConfig::NVME
    ENV KEST_SIM_STRICT=1 LABELS host)
endif()
