# The admin scripts and the tunnel's local methods, with a stand-in script and Python's json as the judge.
if(TARGET qorv_admin_scripts AND TARGET kesthost)
  qorv_add_test(test_admin_scripts SOURCES ${CMAKE_CURRENT_LIST_DIR}/admin_scripts_test.cc
    LIBS qorv_admin_scripts qorv_nvme_ctrl "$<LINK_LIBRARY:WHOLE_ARCHIVE,kestsim>" kesthost PkgConfig::NVME
    ENV KEST_SIM_STRICT=1 LABELS host)
  target_compile_definitions(test_admin_scripts PRIVATE
    QORV_TUNNEL_SERVER="${CMAKE_SOURCE_DIR}/tests/nvme/tunnel_server.py"
    QORV_ADMIN_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/admin_argv.py"
    QORV_REPLY_CHECK="${CMAKE_CURRENT_LIST_DIR}/reply_check.py")
endif()
