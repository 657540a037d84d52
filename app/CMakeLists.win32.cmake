# Windows builds (MinGW-w64): the console port lister built from the
# window's port discovery, so that discovery is testable without the window.
# The window itself needs FLTK 1.3 built for MinGW, see README.md.
if(EXISTS ${CMAKE_SOURCE_DIR}/app/port_discovery_win32.cpp)
  add_executable(comlist
    ${CMAKE_SOURCE_DIR}/tests/windows/comlist_main.cpp
    ${CMAKE_SOURCE_DIR}/app/port_discovery_win32.cpp)
  target_include_directories(comlist PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_options(comlist PRIVATE -static -static-libgcc -static-libstdc++)
endif()
