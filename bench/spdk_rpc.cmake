# RPC layer cost: socket round trip without the poll period, and request decode cost.
add_executable(bench_spdk_rpc ${CMAKE_CURRENT_LIST_DIR}/spdk_rpc/spdk_rpc_bench.cc)
target_link_libraries(bench_spdk_rpc PRIVATE spdk_jsonrpc spdk_core)
target_include_directories(bench_spdk_rpc PRIVATE ${CMAKE_SOURCE_DIR})
