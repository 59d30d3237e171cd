# larkpost_add_test(NAME SOURCES file... [LIBS lib...] [LABELS label...])
# One GoogleTest executable registered with CTest, each test case listed on its own.
include(GoogleTest)

function(larkpost_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main
                                        Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30)
  # Discovered tests take their labels from their directory.
  set_property(DIRECTORY APPEND PROPERTY LABELS unit ${ARG_LABELS})
endfunction()
