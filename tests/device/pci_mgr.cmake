qorv_add_test(test_pci_mgr SOURCES ${CMAKE_CURRENT_LIST_DIR}/pci_mgr_test.cc LIBS qorv_pci_mgr kestsim LABELS device)
