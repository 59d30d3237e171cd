# The clock in local time and the time-zone report, run in many zones.
larkpost_add_test(time_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ctime_test.cpp ${CMAKE_CURRENT_LIST_DIR}/time_zone_test.cpp
  LIBS larkpost_platform
  LABELS platform)
