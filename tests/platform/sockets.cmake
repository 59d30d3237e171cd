# The socket error numbers and their errno table.
larkpost_add_test(platform_socket_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/socket_errors_test.cpp
  LIBS larkpost_platform
  LABELS platform smtp)
