add_library(qorv_nvme_subsys STATIC ${CMAKE_CURRENT_LIST_DIR}/nvme_spdk_subsystem.cc)
target_include_directories(qorv_nvme_subsys PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qorv_nvme_subsys PUBLIC qorv_config qorv_log PkgConfig::DPDK Threads::Threads)
