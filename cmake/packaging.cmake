# The Debian package (CPack's DEB generator) and the install rules behind it.
#
#   cmake --install build --prefix /usr   # or: cd build && cpack -G DEB
#
# The package "roz4400" holds the window roz4400, the console program
# zozededa, roz4400-gang (many ports at once; its modules in
# /usr/lib/TRIPLET/roz4400), the simulated boot loader as roz4400-sim (the build tree's
# lpcsim; renamed so that it cannot clash with another package), a manual
# page for each, the menu entry with its icon, the demo firmware, README,
# README.Debian, the changelog and the copyright file. Dependencies come from
# the binaries (dpkg-shlibdeps). scripts/release.sh builds it with Debian's
# build flags; scripts/test-package.sh checks, installs, uses and removes it.

set(ROZ_PACKAGE_VERSION "1.97")
# The same name and address stand in packaging/changelog and packaging/copyright.
set(ROZ_PACKAGE_MAINTAINER "ROZ-4400 Update Tool developers <roz4400-devel@example.com>")

include(GNUInstallDirs)
set(ROZ_DOC_DIR "${CMAKE_INSTALL_DATADIR}/doc/roz4400")
set(ROZ_PACKAGING_SOURCE "${PROJECT_SOURCE_DIR}/packaging")
set(ROZ_PACKAGING_BINARY "${PROJECT_BINARY_DIR}/packaging")
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The simulated boot loader under its installed name: the same program as
# sim/lpcsim, built once more so that an ordinary (and strippable) target
# carries the name.
add_executable(roz4400_sim ${PROJECT_SOURCE_DIR}/sim/lpcsim_main.cpp)
target_link_libraries(roz4400_sim PRIVATE lpcsim)
set_target_properties(roz4400_sim PROPERTIES OUTPUT_NAME roz4400-sim
                      RUNTIME_OUTPUT_DIRECTORY ${ROZ_PACKAGING_BINARY})

set(ROZ_INSTALLED_PROGRAMS zozededa roz4400-gang roz4400_sim)
set(ROZ_MAN_PAGES zozededa.1 roz4400-gang.1 roz4400-sim.1)
if(TARGET roz4400)
  list(PREPEND ROZ_INSTALLED_PROGRAMS roz4400)
  list(PREPEND ROZ_MAN_PAGES roz4400.1)
endif()
install(TARGETS ${ROZ_INSTALLED_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# roz4400-gang's modules (its window, each kind of line database), where the
# installed program looks for them: lib/TRIPLET/roz4400 in the folder above
# its own.
if(ROZ_GANG_MODULES)
  install(TARGETS ${ROZ_GANG_MODULES} LIBRARY DESTINATION ${ROZ_GANG_MODULE_FOLDER})
endif()

# Manual pages, the changelog and README go in compressed, as Debian wants
# them (gzip -9, without name or time stamp).
set(ROZ_GZIPPED "")
function(roz_install_gzipped source destination)
  get_filename_component(name ${source} NAME)
  set(output ${ROZ_PACKAGING_BINARY}/${name}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9nc ${source} > ${output}
    DEPENDS ${source} VERBATIM)
  install(FILES ${output} DESTINATION ${destination})
  set(ROZ_GZIPPED ${ROZ_GZIPPED} ${output} PARENT_SCOPE)
endfunction()
foreach(page ${ROZ_MAN_PAGES})
  roz_install_gzipped(${ROZ_PACKAGING_SOURCE}/man/${page} ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
roz_install_gzipped(${ROZ_PACKAGING_SOURCE}/changelog ${ROZ_DOC_DIR})
roz_install_gzipped(${PROJECT_SOURCE_DIR}/README.md ${ROZ_DOC_DIR})
# The pages README.md points to, beside it as in the source tree.
file(GLOB ROZ_DOC_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
foreach(page ${ROZ_DOC_PAGES})
  roz_install_gzipped(${page} ${ROZ_DOC_DIR}/docs)
endforeach()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/pictures DESTINATION ${ROZ_DOC_DIR}/docs)
add_custom_target(roz4400_package_files ALL DEPENDS ${ROZ_GZIPPED})

install(FILES ${ROZ_PACKAGING_SOURCE}/copyright ${ROZ_PACKAGING_SOURCE}/README.Debian
        DESTINATION ${ROZ_DOC_DIR})
install(FILES ${ROZ_PACKAGING_SOURCE}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME roz4400)
install(FILES ${PROJECT_SOURCE_DIR}/samples/roz4400-demo.hex
        DESTINATION ${CMAKE_INSTALL_DATADIR}/roz4400)
if(TARGET roz4400)
  install(FILES ${ROZ_PACKAGING_SOURCE}/roz4400.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${ROZ_PACKAGING_SOURCE}/roz4400.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME roz4400)
set(CPACK_PACKAGE_VERSION ${ROZ_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "ROZ-4400 Update Tool developers")
set(CPACK_PACKAGE_CONTACT ${ROZ_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware update tool for the ROZ-4400 (NXP LPC serial ISP)")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"The ROZ-4400 Update Tool updates the firmware of a ROZ-4400 device, whose
processor is an NXP LPC microcontroller, through the chip's serial
In-System-Programming boot loader: it synchronises, identifies the part
(212 known LPC parts), patches the vector checksum, erases, programs the
flash sector by sector and starts the new code, logging every step.
.
This package holds the window (roz4400), the console program (zozededa),
roz4400-gang, which updates devices on many serial ports at once (local or
RFC 2217 network ports) with a record of every device, and a simulated LPC
boot loader on a pseudo-terminal (roz4400-sim) to try the tool without a
device.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
