# The clock in local time (CTime) and the time-zone report.
target_sources(larkpost_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ctime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/time_zone.cpp
)
