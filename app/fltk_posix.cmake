# FLTK 1.3 on Linux: the flags fltk-config gives (Debian's libfltk1.3-dev).
find_program(FLTK_CONFIG fltk-config)
if(NOT FLTK_CONFIG)
  message(WARNING "fltk-config not found (install libfltk1.3-dev): the window is not built")
  set(ROZ_FLTK_FOUND OFF)
  return()
endif()
execute_process(COMMAND ${FLTK_CONFIG} --cxxflags
  OUTPUT_VARIABLE ROZ_FLTK_CXXFLAGS OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${FLTK_CONFIG} --use-images --ldflags
  OUTPUT_VARIABLE ROZ_FLTK_LDFLAGS OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(ROZ_FLTK_CXXFLAGS UNIX_COMMAND "${ROZ_FLTK_CXXFLAGS}")
separate_arguments(ROZ_FLTK_LDFLAGS UNIX_COMMAND "${ROZ_FLTK_LDFLAGS}")
# fltk-config repeats its include folders; keep only the -I entries, as
# system includes, so toolkit headers do not trip our warnings.
set(ROZ_FLTK_INCLUDES "")
foreach(flag ${ROZ_FLTK_CXXFLAGS})
  if(flag MATCHES "^-I(.+)$")
    list(APPEND ROZ_FLTK_INCLUDES ${CMAKE_MATCH_1})
  endif()
endforeach()
list(REMOVE_DUPLICATES ROZ_FLTK_INCLUDES)
set(ROZ_FLTK_FOUND ON)
