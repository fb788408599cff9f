# PCI function manager and NSID map.
add_library(qorv_pci_mgr STATIC ${CMAKE_CURRENT_LIST_DIR}/pci_mgr.cc)
target_include_directories(qorv_pci_mgr PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qorv_pci_mgr PUBLIC qorv_kest_api qorv_rdma_plat qorv_log)
