# Tests of the simulator's own contracts, driven through the host library.
include(${CMAKE_CURRENT_LIST_DIR}/tests/kestsim_tests.cmake)
