qorv_add_test(test_json SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_test.cc
  LIBS qorv_json PkgConfig::PYEMBED PkgConfig::UUID
  ENV LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/json_lsan.supp)
