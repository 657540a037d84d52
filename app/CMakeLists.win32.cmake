# Windows builds (MinGW-w64): the window (when FLTK for MinGW is given, see
# app/fltk_win32.cmake) and the console port lister built from the window's
# port discovery, so that discovery is testable without the window; and an
# engine stand-in that says nothing, for the tests of the gang's waiting.
if(ROZ_BUILD_APP)
  add_subdirectory(${CMAKE_SOURCE_DIR}/app ${CMAKE_BINARY_DIR}/app)
endif()

add_executable(comlist
  ${CMAKE_SOURCE_DIR}/tests/windows/comlist_main.cpp
  ${CMAKE_SOURCE_DIR}/engine/serial/port_discovery_win32.cpp
  ${CMAKE_SOURCE_DIR}/engine/serial/port_description_win32.cpp
  ${CMAKE_SOURCE_DIR}/engine/serial/com_port_name.cpp)
target_include_directories(comlist PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(comlist PRIVATE setupapi)
target_link_options(comlist PRIVATE -static -static-libgcc -static-libstdc++)

add_executable(quiet_engine ${CMAKE_SOURCE_DIR}/tests/windows/quiet_engine_main.cpp)
target_link_options(quiet_engine PRIVATE -static -static-libgcc -static-libstdc++)
