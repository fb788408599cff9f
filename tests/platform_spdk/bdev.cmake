qorv_add_test(test_spdk_bdev SOURCES ${CMAKE_CURRENT_LIST_DIR}/bdev_test.cc LIBS spdk_bdev spdk_core)

# The bdev methods over the socket of the virtio-blk shell, an SPDK application that links the bdev modules.
# Leaks show at its exit: without ASan (which has it) the test runs a copy of the shell with LeakSanitizer.
set(bdev_rpc_app virtio_blk_kest_spdk_emu)
if(QORV_SANITIZE STREQUAL "" AND TARGET virtio_blk_kest_spdk_emu)
  get_target_property(shell_sources virtio_blk_kest_spdk_emu SOURCES)
  add_executable(bdev_rpc_lsan_app ${shell_sources})
  target_link_libraries(bdev_rpc_lsan_app PRIVATE spdk_jsonrpc spdk_bdev spdk_core)
  target_link_options(bdev_rpc_lsan_app PRIVATE -fsanitize=leak)
  set_target_properties(bdev_rpc_lsan_app PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(bdev_rpc_app bdev_rpc_lsan_app)
endif()
add_test(NAME spdk_bdev_rpc
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/bdev_rpc.py $<TARGET_FILE:${bdev_rpc_app}>)
set_tests_properties(spdk_bdev_rpc PROPERTIES TIMEOUT 120)

# Ext IO of an RDMA-domain bdev through the simulated adapter's cross-function keys.
if(TARGET kestsim AND TARGET kesthost)
  qorv_add_test(test_spdk_bdev_zcopy SOURCES ${CMAKE_CURRENT_LIST_DIR}/bdev_kest_test.cc
    LIBS spdk_bdev spdk_core kesthost "$<LINK_LIBRARY:WHOLE_ARCHIVE,kestsim>" ENV KEST_SIM_STRICT=1)
  target_include_directories(test_spdk_bdev_zcopy PRIVATE ${CMAKE_SOURCE_DIR})
endif()
