# POSIX-file and memory-disk backends over the device stand-in (fake_dev, from prp_sgl.cmake).
qorv_add_test(test_local_backends SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_backends_test.cc
  LIBS qorv_io_driver qorv_test_fake_dev PkgConfig::NVME LABELS io)
