find_package(GTest REQUIRED)

# Test programs go to build/tests so build/bin holds only what ships.
set(TREL_TEST_BIN_DIR ${CMAKE_BINARY_DIR}/tests)

# trel_test(name SOURCES ... LIBS ... [ENV k=v ...] [TIMEOUT s] [LABELS ...]):
# one GoogleTest program, registered as one CTest test.
function(trel_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} trel_test_support GTest::gtest GTest::gtest_main GTest::gmock)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TREL_TEST_BIN_DIR})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "TREL_BIN_DIR=${TREL_BIN_DIR};TREL_TEST_BIN_DIR=${TREL_TEST_BIN_DIR};TREL_SOURCE_DIR=${CMAKE_SOURCE_DIR};${ARG_ENV}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# Shared test helpers (tests/test_support.h).
add_library(trel_test_support STATIC ${CMAKE_SOURCE_DIR}/tests/test_support.cpp)
target_include_directories(trel_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)

# The counting allocator for zero-allocation checks (tests/allocation_counter.h).
add_library(trel_allocation_counter OBJECT ${CMAKE_SOURCE_DIR}/tests/allocation_counter.cpp)
target_include_directories(trel_allocation_counter PUBLIC ${CMAKE_SOURCE_DIR}/tests)

# trel_concurrent_tests(name ...): tests of the concurrent parts, labelled
# "concurrent" so that scripts/sanitize builds (target concurrent_tests) and
# runs (ctest -L concurrent) exactly these under a sanitizer.
function(trel_concurrent_tests)
  foreach(name IN LISTS ARGN)
    set_property(TEST ${name} APPEND PROPERTY LABELS concurrent)
    set_property(GLOBAL APPEND PROPERTY TREL_CONCURRENT_TESTS ${name})
  endforeach()
endfunction()
