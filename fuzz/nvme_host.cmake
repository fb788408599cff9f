# The NVMe command path against a hostile host, over the simulated adapter and a memory disk.
if(TARGET qorv_nvme_ctrl AND TARGET kesthost)
  qorv_add_fuzzer(fuzz_nvme_host SOURCES ${CMAKE_CURRENT_LIST_DIR}/nvme_host_fuzz.cc
    LIBS qorv_nvme_ctrl "$<LINK_LIBRARY:WHOLE_ARCHIVE,kestsim>" kesthost PkgConfig::NVME)
endif()
