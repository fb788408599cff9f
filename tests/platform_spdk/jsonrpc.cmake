qorv_add_test(test_spdk_json SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_test.cc LIBS spdk_json)

# Conformance over the socket: an SPDK application with test methods, judged by Python's json.
add_executable(rpc_test_server ${CMAKE_CURRENT_LIST_DIR}/rpc_test_server.cc)
target_link_libraries(rpc_test_server PRIVATE spdk_jsonrpc spdk_core)
add_executable(rpc_dup_server ${CMAKE_CURRENT_LIST_DIR}/rpc_test_server.cc)
target_compile_definitions(rpc_dup_server PRIVATE RPC_TEST_DUPLICATE)
target_link_libraries(rpc_dup_server PRIVATE spdk_jsonrpc spdk_core)
set_target_properties(rpc_test_server rpc_dup_server PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
# Leaks show at the servers' exit, which the tests judge: without ASan (which has it) they link LeakSanitizer.
if(QORV_SANITIZE STREQUAL "")
  target_link_options(rpc_test_server PRIVATE -fsanitize=leak)
  target_link_options(rpc_dup_server PRIVATE -fsanitize=leak)
endif()
foreach(group Conformance Lifecycle ConfigErrors)
  add_test(NAME spdk_rpc_${group}
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/rpc_conformance.py
      $<TARGET_FILE:rpc_test_server> $<TARGET_FILE:rpc_dup_server> ${CMAKE_SOURCE_DIR}/scripts/rpc.py ${group})
  set_tests_properties(spdk_rpc_${group} PROPERTIES TIMEOUT 120)
endforeach()

# Parser and writer against CPython's json module.
add_executable(spdk_json_check ${CMAKE_CURRENT_LIST_DIR}/json_check.cc)
target_link_libraries(spdk_json_check PRIVATE spdk_json)
set_target_properties(spdk_json_check PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_test(NAME spdk_json_differential
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/json_differential.py $<TARGET_FILE:spdk_json_check>)
set_tests_properties(spdk_json_differential PROPERTIES TIMEOUT 60)
