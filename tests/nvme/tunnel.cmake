# The vendor JSON-RPC tunnel against a JSON-RPC test server, played by the host library.
if(TARGET qorv_nvme_ctrl AND TARGET kesthost)
  qorv_add_test(test_nvme_tunnel SOURCES ${CMAKE_CURRENT_LIST_DIR}/tunnel_test.cc
    LIBS qorv_nvme_ctrl "$<LINK_LIBRARY:WHOLE_ARCHIVE,kestsim>" kesthost PkgConfig::NVME
    ENV KEST_SIM_STRICT=1 LABELS host)
  target_compile_definitions(test_nvme_tunnel PRIVATE QORV_TUNNEL_SERVER="${CMAKE_CURRENT_LIST_DIR}/tunnel_server.py")
endif()
