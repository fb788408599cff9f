qorv_add_test(test_kestsim_dma_queue SOURCES ${CMAKE_CURRENT_LIST_DIR}/dma_queue_test.cc
  LIBS kestsim kesthost LABELS kestsim)
qorv_add_test(test_kestsim_context SOURCES ${CMAKE_CURRENT_LIST_DIR}/context_test.cc
  LIBS kestsim kesthost LABELS kestsim)
qorv_add_test(test_kesthost_nvme SOURCES ${CMAKE_CURRENT_LIST_DIR}/nvme_host_test.cc
  LIBS kestsim kesthost LABELS kestsim)
add_test(NAME kest_host_list COMMAND kest-host list)
set_tests_properties(kest_host_list PROPERTIES LABELS kestsim
  ENVIRONMENT "KEST_SIM_DIR=${CMAKE_BINARY_DIR}/kestsim-list-test;KEST_SIM_CONFIG="
  PASS_REGULAR_EXPRESSION "kestsim0 +pf0 +nvme +0000:10:00.0 +kestsim0-nvme-pf0.*kestsim0 +pf0 +virtio_fs +0000:30:00.0")
qorv_add_test(test_kestsim_virtio SOURCES ${CMAKE_CURRENT_LIST_DIR}/virtio_test.cc
  LIBS kestsim kesthost LABELS kestsim)
qorv_add_test(test_kesthost_virtio_cli SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_virtio_test.cc
  LIBS kestsim kesthost LABELS kestsim)
target_compile_definitions(test_kesthost_virtio_cli PRIVATE KEST_HOST_BIN="$<TARGET_FILE:kest-host>")
add_dependencies(test_kesthost_virtio_cli kest-host)
