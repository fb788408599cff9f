# JSON parser/decoders/writer (no runtime dependency, so fuzzers and tools can link it alone).
add_library(spdk_json STATIC
  ${CMAKE_CURRENT_LIST_DIR}/json/json_parse.cc
  ${CMAKE_CURRENT_LIST_DIR}/json/json_util.cc
  ${CMAKE_CURRENT_LIST_DIR}/json/json_write.cc)
target_include_directories(spdk_json PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
