# End-to-end benchmark: host -> simulated adapter -> nvme_emu_standalone, beside the adapter's own cost and
# the machine's copy rate.
if(TARGET kestsim AND TARGET kesthost)
  add_executable(e2e_bench ${CMAKE_CURRENT_LIST_DIR}/e2e/e2e_bench.cc ${CMAKE_CURRENT_LIST_DIR}/e2e/null_ctrl.cc)
  target_include_directories(e2e_bench PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(e2e_bench PRIVATE kesthost qorv_pci_mgr kestsim qorv_rdma_plat qorv_log PkgConfig::NVME
    Threads::Threads)
  if(TARGET nvme_emu_standalone)
    add_dependencies(e2e_bench nvme_emu_standalone)
  endif()
endif()
