# libkest-json-rpc-client: the simulated adapter's JSON-RPC client library (JSON-RPC 2.0 over a stream socket).
add_library(kest_json_rpc_client STATIC ${CMAKE_CURRENT_LIST_DIR}/jsonrpc_client/client.cc)
set_target_properties(kest_json_rpc_client PROPERTIES OUTPUT_NAME kest-json-rpc-client)
target_include_directories(kest_json_rpc_client PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include PRIVATE ${CMAKE_SOURCE_DIR})
qorv_add_test(test_kest_json_rpc_client SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/jsonrpc_client_test.cc
  LIBS kest_json_rpc_client)
target_compile_definitions(test_kest_json_rpc_client PRIVATE
  QORV_TUNNEL_SERVER="${CMAKE_SOURCE_DIR}/tests/nvme/tunnel_server.py")
