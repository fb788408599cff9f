# JSON reader, path lookup and NVMe identifier helpers.
add_library(qorv_json STATIC
  ${CMAKE_CURRENT_LIST_DIR}/nvme_json.cc
  ${CMAKE_CURRENT_LIST_DIR}/nvme_ident.cc)
target_include_directories(qorv_json PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qorv_json PUBLIC qorv_log)
