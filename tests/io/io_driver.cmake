# IO driver and endpoints with a recording backend and the device stand-in (fake_dev, from prp_sgl.cmake).
qorv_add_test(test_io_driver SOURCES ${CMAKE_CURRENT_LIST_DIR}/io_driver_test.cc
  LIBS qorv_io_driver qorv_test_fake_dev LABELS io)
