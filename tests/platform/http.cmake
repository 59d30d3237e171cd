# The extension dispatch: command choice, parameters, decoding, the answers
# through the control block, concurrency; and the module resources.
larkpost_add_test(platform_http_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/http_dispatch_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/parameter_text_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/resources_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_server.cpp
  LIBS larkpost_platform larkpost_fake_request
  LABELS platform)
