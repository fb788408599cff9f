# qorv_add_test(NAME SOURCES a.cc b.cc LIBS x y [LABELS l] [ENV K=V ...])
# A GoogleTest executable run through CTest; its main opens the logger (tests/common).
function(qorv_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qorv_test_main GTest::gtest GTest::gmock)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Every test is bounded on its own, whatever the runner's time-out.
  set(props TIMEOUT 120)
  if(T_ENV)
    # A list-valued ENVIRONMENT property loses all but its first entry on the way through test discovery;
    # running the test (and its discovery) under env keeps every variable.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "/usr/bin/env;${T_ENV}")
  endif()
  if(T_LABELS)
    # Discovery keeps only one label, so several are joined into one; ctest -L matches by regex, so each
    # of them still selects the test.
    list(JOIN T_LABELS "-" label)
    list(APPEND props LABELS "${label}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
