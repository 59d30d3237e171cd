# The extension dispatch (CHttpServer, its context, stream and parse map) and
# the module's page and string resources.
target_sources(larkpost_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/extension_entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/html_escape.cpp
  ${CMAKE_CURRENT_LIST_DIR}/html_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_error_page.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parameter_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parse_map.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resources.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_context.cpp
)
