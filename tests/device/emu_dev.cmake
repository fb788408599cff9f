qorv_add_test(test_emu_dev SOURCES ${CMAKE_CURRENT_LIST_DIR}/emu_dev_test.cc
  LIBS qorv_emu_dev qorv_pci_mgr kestsim kesthost PkgConfig::NVME LABELS device)
qorv_add_test(test_emu_queue SOURCES ${CMAKE_CURRENT_LIST_DIR}/emu_queue_test.cc
  LIBS qorv_emu_dev qorv_pci_mgr kestsim kesthost PkgConfig::NVME LABELS device)
qorv_add_test(test_emu_noalloc SOURCES ${CMAKE_CURRENT_LIST_DIR}/emu_noalloc_test.cc
  LIBS qorv_emu_dev qorv_pci_mgr kestsim kesthost PkgConfig::NVME LABELS device)
