# libFuzzer targets, built only with clang and -DQORV_FUZZ=ON (scripts/fuzz.sh does both).
# qorv_add_fuzzer(name SOURCES a.cc ... LIBS x y ...) makes bin dir fuzz/<name>; a seed corpus may live in
# fuzz/corpus/<name>/. The list of fuzzers is the global property QORV_FUZZERS.
option(QORV_FUZZ "Build libFuzzer targets (needs clang)" OFF)
set(QORV_FUZZ_ENABLED OFF)
if(QORV_FUZZ)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(QORV_FUZZ_ENABLED ON)
  else()
    message(WARNING "QORV_FUZZ needs clang (CC=clang CXX=clang++); fuzz targets are skipped")
  endif()
endif()

add_custom_target(qorv_fuzzers)

function(qorv_add_fuzzer name)
  if(NOT QORV_FUZZ_ENABLED)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(qorv_fuzzers ${name})
  set_property(GLOBAL APPEND PROPERTY QORV_FUZZERS ${name})
endfunction()
