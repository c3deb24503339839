# SPDX-License-Identifier: GPL-3.0-or-later
# Install rules and the Debian package (cpack -G DEB, or `make deb`).
include(GNUInstallDirs)

set(ZELM_APP_ID org.example.ZelmProgrammer)
set(ZELM_MAINTAINER "ZelmProgrammer maintainers <maintainers@example.org>"
    CACHE STRING "The package's Maintainer field")
set(ZELM_ICON_SIZES 16 32 48 64 128 256)
# Directories the install makes: 0755 whatever the umask, as Debian wants.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(ZELM_PROGRAMS)
foreach(program ZelmProgrammer zelmprog zelm-adapter-sim)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    list(APPEND ZELM_PROGRAMS ${program})
  endif()
endforeach()
if(TARGET ZelmProgrammer)
  target_compile_definitions(ZelmProgrammer PRIVATE ZELM_VERSION="${PROJECT_VERSION}")
endif()

# Man pages, compressed as Debian keeps them (-n: no name or time stamp inside).
file(GLOB ZELM_MAN_PAGES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/man/*.1)
set(ZELM_MAN_GZ)
foreach(page ${ZELM_MAN_PAGES})
  get_filename_component(name ${page} NAME)
  set(out ${CMAKE_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND sh -c "gzip -9 -n -c \"$1\" >\"$2\"" sh ${page} ${out}
    DEPENDS ${page} VERBATIM)
  list(APPEND ZELM_MAN_GZ ${out})
endforeach()
install(FILES ${ZELM_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The icon at the sizes menus and docks ask for, drawn from the SVG.
set(ZELM_SVG ${CMAKE_SOURCE_DIR}/data/${ZELM_APP_ID}.svg)
set(ZELM_PNGS)
find_program(RSVG_CONVERT rsvg-convert)
if(RSVG_CONVERT)
  foreach(size ${ZELM_ICON_SIZES})
    set(dir ${CMAKE_BINARY_DIR}/icons/${size}x${size})
    add_custom_command(OUTPUT ${dir}/${ZELM_APP_ID}.png
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${dir}/${ZELM_APP_ID}.png ${ZELM_SVG}
      DEPENDS ${ZELM_SVG} VERBATIM)
    list(APPEND ZELM_PNGS ${dir}/${ZELM_APP_ID}.png)
    install(FILES ${dir}/${ZELM_APP_ID}.png
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
else()
  message(WARNING "rsvg-convert (librsvg2-bin) not found: only the SVG icon is installed")
endif()

# The Debian changelog, with the version and maintainer of this build.
set(ZELM_VERSION ${PROJECT_VERSION})
configure_file(${CMAKE_SOURCE_DIR}/data/changelog.in ${CMAKE_BINARY_DIR}/doc/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/doc/changelog.gz
  COMMAND sh -c "gzip -9 -n -c \"$1\" >\"$2\"" sh ${CMAKE_BINARY_DIR}/doc/changelog
    ${CMAKE_BINARY_DIR}/doc/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog VERBATIM)

add_custom_target(zelm_install_data ALL
  DEPENDS ${ZELM_MAN_GZ} ${ZELM_PNGS} ${CMAKE_BINARY_DIR}/doc/changelog.gz)
# Everything the install takes, without the tests (make deb builds only this).
add_custom_target(zelm_package_parts)
add_dependencies(zelm_package_parts zelm_install_data ${ZELM_PROGRAMS})

install(FILES ${ZELM_SVG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${CMAKE_SOURCE_DIR}/data/${ZELM_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/data/${ZELM_APP_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${CMAKE_SOURCE_DIR}/data/zelmprog.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME zelmprog)
# Named after the package, not the project (GNUInstallDirs' DOCDIR).
install(FILES ${CMAKE_SOURCE_DIR}/data/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zelmprogrammer)

# --- the Debian package ---
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelmprogrammer)
set(CPACK_PACKAGE_VENDOR "ZelmProgrammer maintainers")
set(CPACK_PACKAGE_CONTACT "${ZELM_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "programmer for AT89S51, AT89S52 and AT89S8253 flash")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZELM_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://example.org/zelmprogrammer")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# The extended description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "ZelmProgrammer programs the flash memory of Atmel AT89S51, AT89S52 and
AT89S8253 microcontrollers (8051 family) through a USB-serial programmer
adapter that speaks short ASCII commands at 9600 baud.

The package holds the window ZelmProgrammer (detect the chip, erase, write,
verify, dump and show the flash, set lock modes), zelmprog, the same for
the command line, scripts and Makefiles, and zelm-adapter-sim, a simulated
adapter for trying both without hardware.")
include(CPack)
