# Controller configuration object and its JSON file.
add_library(qorv_config STATIC ${CMAKE_CURRENT_LIST_DIR}/config.cc)
target_include_directories(qorv_config PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qorv_config PUBLIC qorv_json qorv_log PkgConfig::UUID)
