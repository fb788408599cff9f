# The in-process NVMe-oF target behind the transport operations; the backend's tests use it too.
add_library(qorv_test_nvmf_target STATIC ${CMAKE_CURRENT_LIST_DIR}/nvmf_test_target.cc)
target_include_directories(qorv_test_nvmf_target PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qorv_test_nvmf_target PUBLIC qorv_nvmf qorv_emu_dev kestsim)
# Capsules against libnvme's definitions and the commands its helpers build.
qorv_add_test(test_nvmf_fabrics SOURCES ${CMAKE_CURRENT_LIST_DIR}/fabrics_test.cc
  LIBS qorv_test_nvmf_target PkgConfig::NVME LABELS nvmf)
qorv_add_test(test_nvmf_transport SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_test.cc
  LIBS qorv_test_nvmf_target LABELS nvmf)
