# Allocation counting shared by the benchmarks that report allocations per IO.
add_library(qorv_bench_alloc_count OBJECT ${CMAKE_CURRENT_LIST_DIR}/common/alloc_count.cc)
target_include_directories(qorv_bench_alloc_count PUBLIC ${CMAKE_SOURCE_DIR})
target_link_options(qorv_bench_alloc_count INTERFACE -Wl,--wrap=malloc -Wl,--wrap=calloc -Wl,--wrap=realloc
  -Wl,--wrap=posix_memalign -Wl,--wrap=aligned_alloc -Wl,--wrap=memalign)
