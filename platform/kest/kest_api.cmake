# The adapter libraries' public headers; the libraries themselves are linked by programs (kestsim here).
add_library(qorv_kest_api INTERFACE)
target_include_directories(qorv_kest_api INTERFACE ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(qorv_kest_api INTERFACE PkgConfig::IBVERBS)
