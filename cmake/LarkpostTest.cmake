# larkpost_add_test(NAME SOURCES file... [LIBS lib...] [LABELS label...])
# One GoogleTest executable registered with CTest, each test case listed on its own.
include(GoogleTest)

function(larkpost_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main
                                        Threads::Threads)
  # GCC 12's -Wrestrict reports an overlap that cannot happen inside
  # libstdc++'s `"literal" + std::string&&` once inlined at -O2 and above
  # (GCC bug 105329, fixed in 13), and tests build strings that way often.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${name} PRIVATE -Wno-restrict)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30)
  # Discovered tests take their labels from their directory.
  set_property(DIRECTORY APPEND PROPERTY LABELS unit ${ARG_LABELS})
endfunction()
