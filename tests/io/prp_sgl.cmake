# The walkers over a device-layer stand-in (fake_dev), linked in place of qorv_emu_dev.
add_library(qorv_test_fake_dev STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_dev.cc)
target_include_directories(qorv_test_fake_dev PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qorv_test_fake_dev PUBLIC qorv_kest_api)
qorv_add_test(test_prp_sgl SOURCES ${CMAKE_CURRENT_LIST_DIR}/prp_sgl_test.cc
  LIBS qorv_prp_sgl qorv_test_fake_dev PkgConfig::NVME LABELS io)
