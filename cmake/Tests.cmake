# Shared helpers for test targets.
find_package(GTest REQUIRED)
include(GoogleTest)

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
