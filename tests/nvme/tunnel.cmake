# The vendor JSON-RPC tunnel against a JSON-RPC test server, played by the host library.
if(TARGET qorv_nvme_ctrl AND TARGET kesthost)
  qorv_add_test(test_nvme_tunnel SOURCES ${CMAKE_CURRENT_LIST_DIR}/tunnel_test.cc
    LIBS qorv_nvme_ctrl "$<LINK_LIBRARY:WHOLE_ARCHIVE,kestsim>" kesthost PkgConfig::NVME
    ENV KEST_SIM_STRICT=1 LABELS host)
  target_compile_definitions(test_nvme_tunnel PRIVATE QORV_TUNNEL_SERVER="${CMAKE_CURRENT_LIST_DIR}/tunnel_server.py")
endif()

# kest-host nvme FN rpc against the stand-alone program.
if(TARGET nvme_emu_standalone AND TARGET kest-host)
  add_test(NAME tunnel_cli
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/tunnel_cli.py $<TARGET_FILE_DIR:kest-host>
      ${CMAKE_CURRENT_LIST_DIR}/tunnel_server.py)
  set_tests_properties(tunnel_cli PROPERTIES TIMEOUT 120)
endif()
