# FLTK 1.3 for Windows builds: the static libraries that
# scripts/build-windows.sh cross-builds from the FLTK release source into
# ROZ_FLTK_WIN_ROOT (src/ holds the unpacked source, build/ the build tree).
set(ROZ_FLTK_WIN_ROOT "" CACHE PATH "FLTK 1.3 cross-built for MinGW-w64 (see scripts/build-windows.sh)")
if(NOT ROZ_FLTK_WIN_ROOT OR NOT EXISTS ${ROZ_FLTK_WIN_ROOT}/build/lib/libfltk.a)
  message(STATUS "No FLTK for MinGW-w64 (ROZ_FLTK_WIN_ROOT): roz4400.exe is not built")
  set(ROZ_FLTK_FOUND OFF)
  return()
endif()
set(ROZ_FLTK_INCLUDES ${ROZ_FLTK_WIN_ROOT}/src ${ROZ_FLTK_WIN_ROOT}/build)
set(ROZ_FLTK_LIB ${ROZ_FLTK_WIN_ROOT}/build/lib)
# FLTK 1.3's headers test WIN32, which MinGW does not define by itself.
set(ROZ_FLTK_DEFINITIONS WIN32)
# Order matters for static libraries: images before the core, the image
# codecs after the image library, the Windows libraries last.
set(ROZ_FLTK_LDFLAGS
  ${ROZ_FLTK_LIB}/libfltk_images.a ${ROZ_FLTK_LIB}/libfltk_png.a
  ${ROZ_FLTK_LIB}/libfltk_jpeg.a ${ROZ_FLTK_LIB}/libfltk_z.a ${ROZ_FLTK_LIB}/libfltk.a
  ole32 uuid comctl32 gdi32 comdlg32 ws2_32 winspool)
set(ROZ_FLTK_FOUND ON)
