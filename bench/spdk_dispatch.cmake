# Message, poller and channel dispatch cost of the SPDK runtime, with ratios to real SPDK 21.10.
if(TARGET benchmark::benchmark)
  add_executable(bench_spdk_dispatch ${CMAKE_CURRENT_LIST_DIR}/spdk_dispatch/spdk_dispatch.cc)
  target_link_libraries(bench_spdk_dispatch PRIVATE spdk_core benchmark::benchmark)
endif()
