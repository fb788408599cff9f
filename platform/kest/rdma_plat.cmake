# Verbs seam: registered providers first, rdma-core for the rest.
add_library(qorv_rdma_plat STATIC ${CMAKE_CURRENT_LIST_DIR}/verbs/rdma_plat.cc)
target_include_directories(qorv_rdma_plat PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(qorv_rdma_plat PUBLIC PkgConfig::IBVERBS)
