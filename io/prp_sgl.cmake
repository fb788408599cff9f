# PRP and SGL transfers. The device layer (qorv_emu_dev) is linked by the program, so that tests can put a
# device stand-in of their own in its place.
add_library(qorv_prp_sgl STATIC
  ${CMAKE_CURRENT_LIST_DIR}/prp.cc
  ${CMAKE_CURRENT_LIST_DIR}/sgl.cc)
target_include_directories(qorv_prp_sgl PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qorv_prp_sgl PUBLIC qorv_memp qorv_kest_api qorv_log)
