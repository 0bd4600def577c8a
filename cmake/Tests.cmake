# Shared helpers for test targets.
find_package(GTest REQUIRED)
include(GoogleTest)

# Instrumented builds run several times slower: the tests that set a time
# limit of their own scale it by this.
set(CORVANE_TEST_TIME_SCALE 1)
if(CORVANE_SANITIZE OR CORVANE_TSAN)
  set(CORVANE_TEST_TIME_SCALE 4)
endif()

# corvane_test_timeout(VAR SECONDS): SECONDS scaled for this build.
function(corvane_test_timeout var seconds)
  math(EXPR scaled "${seconds} * ${CORVANE_TEST_TIME_SCALE}")
  set(${var} ${scaled} PARENT_SCOPE)
endfunction()

# corvane_add_gtest(NAME SOURCES... [LIBS ...])
# Builds one GoogleTest binary and registers every case with ctest.
function(corvane_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock corvane_warnings ${ARG_LIBS})
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES LABELS "${ARG_LABELS}"
    DISCOVERY_TIMEOUT 60)
endfunction()
