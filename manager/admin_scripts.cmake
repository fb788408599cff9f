# Admin scripts and the tunnel's local methods.
add_library(qorv_admin_scripts STATIC ${CMAKE_CURRENT_LIST_DIR}/admin_scripts.cc)
target_include_directories(qorv_admin_scripts PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qorv_admin_scripts PUBLIC kest_json_rpc_client spdk_json spdk_core)
if(TARGET qorv_nvme_ctrl)
  target_link_libraries(qorv_admin_scripts PUBLIC qorv_nvme_ctrl)
endif()

# The JSON-RPC methods storage_admin and network_admin: registered by static constructors, so linked whole.
add_library(qorv_admin_scripts_rpc_impl STATIC ${CMAKE_CURRENT_LIST_DIR}/admin_scripts_rpc.cc)
target_link_libraries(qorv_admin_scripts_rpc_impl PUBLIC qorv_admin_scripts spdk_jsonrpc)
add_library(qorv_admin_scripts_rpc INTERFACE)
target_link_libraries(qorv_admin_scripts_rpc INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,qorv_admin_scripts_rpc_impl>")
