# Socket platform pieces: the handle type and the Windows Sockets error numbers
# with their errno table.
target_sources(larkpost_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/socket_errors.cpp)
