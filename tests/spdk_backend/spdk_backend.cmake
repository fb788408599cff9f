# The SPDK-bdev backend: ext-IO contexts on their own, and the backend end to end inside an SPDK application.
if(TARGET qorv_spdk_backend AND TARGET kesthost)
  qorv_add_test(test_spdk_ext_io_keys SOURCES ${CMAKE_CURRENT_LIST_DIR}/ext_io_test.cc
    LIBS qorv_spdk_ext_io spdk_bdev spdk_core kesthost "$<LINK_LIBRARY:WHOLE_ARCHIVE,kestsim>" ENV KEST_SIM_STRICT=1)
  target_include_directories(test_spdk_ext_io_keys PRIVATE ${CMAKE_SOURCE_DIR})
  qorv_add_test(test_spdk_backend SOURCES ${CMAKE_CURRENT_LIST_DIR}/backend_test.cc
    LIBS qorv spdk_bdev_rdma spdk_bdev spdk_core kesthost "$<LINK_LIBRARY:WHOLE_ARCHIVE,kestsim>" PkgConfig::NVME
    ENV KEST_SIM_STRICT=1 LABELS host tsan)
  target_include_directories(test_spdk_backend PRIVATE ${CMAKE_SOURCE_DIR})
  # A failed allocation at a chosen point, and a chosen address seen freed (the test's __wrap_malloc, __wrap_free).
  target_link_options(test_spdk_backend PRIVATE -Wl,--wrap=malloc -Wl,--wrap=free)
endif()
