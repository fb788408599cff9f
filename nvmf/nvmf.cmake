# NVMe-oF RDMA transport and the fabrics and admin command builders. rdma-core is called directly here; the
# device layer (for the offload link) is linked by the program, as for qorv_io_driver.
add_library(qorv_nvmf STATIC
  ${CMAKE_CURRENT_LIST_DIR}/nvmf_rdma.cc
  ${CMAKE_CURRENT_LIST_DIR}/nvme_fabrics.cc
  ${CMAKE_CURRENT_LIST_DIR}/nvmf_emu_ctrl.cc
  ${CMAKE_CURRENT_LIST_DIR}/nvmf_emu_io.cc)
target_include_directories(qorv_nvmf PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qorv_nvmf PUBLIC qorv_io_driver qorv_nic_helpers qorv_config qorv_kest_api qorv_log PkgConfig::IBVERBS PkgConfig::RDMACM Threads::Threads)
# The endpoint reaches the backend's entries only through weak references, which bring nothing out of an
# archive: a program that serves "nvmf_rdma" endpoints links this, which asks for the create entry.
add_library(qorv_nvmf_backend INTERFACE)
target_link_libraries(qorv_nvmf_backend INTERFACE qorv_nvmf)
target_link_options(qorv_nvmf_backend INTERFACE "LINKER:--undefined=_Z20nvmf_emu_create_ctrlP11nvme_emu_ep")
