qorv_add_fuzzer(fuzz_json SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_fuzz.cc LIBS qorv_json)
qorv_add_fuzzer(fuzz_config SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_fuzz.cc LIBS qorv_config)
