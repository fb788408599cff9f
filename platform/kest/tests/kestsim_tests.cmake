qorv_add_test(test_kestsim_dma_queue SOURCES ${CMAKE_CURRENT_LIST_DIR}/dma_queue_test.cc
  LIBS kestsim kesthost LABELS kestsim)
qorv_add_test(test_kestsim_context SOURCES ${CMAKE_CURRENT_LIST_DIR}/context_test.cc
  LIBS kestsim kesthost LABELS kestsim)
qorv_add_test(test_kesthost_nvme SOURCES ${CMAKE_CURRENT_LIST_DIR}/nvme_host_test.cc
  LIBS kestsim kesthost LABELS kestsim)
