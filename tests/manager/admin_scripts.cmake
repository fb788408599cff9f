# The two JSON-RPC methods over an SPDK application's socket.
if(TARGET qorv_admin_scripts_rpc AND TARGET spdk_jsonrpc)
  add_executable(admin_scripts_app ${CMAKE_CURRENT_LIST_DIR}/admin_scripts_app.cc)
  target_link_libraries(admin_scripts_app PRIVATE qorv_admin_scripts_rpc spdk_jsonrpc spdk_core "$<LINK_LIBRARY:WHOLE_ARCHIVE,kestsim>")
  set_target_properties(admin_scripts_app PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME admin_scripts_rpc
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/admin_scripts_rpc.py $<TARGET_FILE:admin_scripts_app>
      ${CMAKE_CURRENT_LIST_DIR}/admin_argv.py)
  set_tests_properties(admin_scripts_rpc PROPERTIES TIMEOUT 120)
endif()

# The admin scripts and the tunnel's local methods, with a stand-in script and Python's json as the judge.
if(TARGET qorv_admin_scripts AND TARGET kesthost)
  qorv_add_test(test_admin_scripts SOURCES ${CMAKE_CURRENT_LIST_DIR}/admin_scripts_test.cc
    LIBS qorv_admin_scripts qorv_nvme_ctrl "$<LINK_LIBRARY:WHOLE_ARCHIVE,kestsim>" kesthost PkgConfig::NVME
    ENV KEST_SIM_STRICT=1 LABELS host)
  target_compile_definitions(test_admin_scripts PRIVATE
    QORV_TUNNEL_SERVER="${CMAKE_SOURCE_DIR}/tests/nvme/tunnel_server.py"
    QORV_ADMIN_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/admin_argv.py"
    QORV_REPLY_CHECK="${CMAKE_CURRENT_LIST_DIR}/reply_check.py")
  if(TARGET admin_scripts_app)
    target_compile_definitions(test_admin_scripts PRIVATE QORV_ADMIN_APP="$<TARGET_FILE:admin_scripts_app>")
    add_dependencies(test_admin_scripts admin_scripts_app)
  endif()
endif()
