qorv_add_fuzzer(fuzz_spdk_json SOURCES ${CMAKE_CURRENT_LIST_DIR}/spdk_json_fuzz.cc LIBS spdk_json)
