# JSON parser/decoders/writer (no runtime dependency, so fuzzers and tools can link it alone).
add_library(spdk_json STATIC
  ${CMAKE_CURRENT_LIST_DIR}/json/json_parse.cc
  ${CMAKE_CURRENT_LIST_DIR}/json/json_util.cc
  ${CMAKE_CURRENT_LIST_DIR}/json/json_write.cc)
target_include_directories(spdk_json PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)

# JSON-RPC server, method registry, SPDK's own methods and the framework's RPC hooks.
# Linked whole: the strong hooks replace weak defaults in spdk_core, and the method
# registrations are static constructors, so nothing else would pull them from an archive.
add_library(spdk_jsonrpc_impl STATIC
  ${CMAKE_CURRENT_LIST_DIR}/rpc/jsonrpc_server.cc
  ${CMAKE_CURRENT_LIST_DIR}/rpc/rpc.cc
  ${CMAKE_CURRENT_LIST_DIR}/rpc/rpc_methods.cc
  ${CMAKE_CURRENT_LIST_DIR}/rpc/rpc_app.cc)
target_include_directories(spdk_jsonrpc_impl PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(spdk_jsonrpc_impl PUBLIC spdk_json spdk_core Threads::Threads)
add_library(spdk_jsonrpc INTERFACE)
target_link_libraries(spdk_jsonrpc INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,spdk_jsonrpc_impl>")
