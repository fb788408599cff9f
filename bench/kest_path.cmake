# The simulated adapter's own cost per IO on one thread (and its instructions per IO under callgrind).
if(TARGET kestsim AND TARGET kesthost)
  add_executable(bench_kest_path ${CMAKE_CURRENT_LIST_DIR}/kest_path/kest_path_bench.cc)
  target_include_directories(bench_kest_path PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(bench_kest_path PRIVATE kesthost kestsim qorv_rdma_plat Threads::Threads)
endif()
