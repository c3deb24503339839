# SPDX-License-Identifier: GPL-3.0-or-later
# Install rules: `make install` and debian/rules (dh_auto_install) both use
# these; debian/*.install split what they install into the two packages.
include(GNUInstallDirs)

set(ZELM_APP_ID org.example.ZelmProgrammer)
set(ZELM_CLI_ID org.example.zelmprog)
set(ZELM_ICON_SIZES 16 32 48 64 128 256)
# Relative: under the prefix. udev reads only /lib, /usr/lib and /etc; the
# Debian package passes /lib/udev/rules.d.
set(ZELM_UDEV_RULES_DIR lib/udev/rules.d CACHE STRING "Where the udev rule is installed")
set(ZELM_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING "Where the systemd unit is installed")
# Directories the install makes: 0755 whatever the umask, as Debian wants.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(ZELM_VERSION ${PROJECT_VERSION})

# The newest entry of debian/changelog is this release: its version must be
# the project's, and its date is the AppStream release date.
file(STRINGS ${CMAKE_SOURCE_DIR}/debian/changelog ZELM_CHANGELOG_HEAD LIMIT_COUNT 1)
if(NOT ZELM_CHANGELOG_HEAD MATCHES "^zelmprogrammer \\(${ZELM_VERSION}\\) ")
  message(FATAL_ERROR "debian/changelog begins with \"${ZELM_CHANGELOG_HEAD}\", "
    "but the project's version is ${ZELM_VERSION}: add its entry (dch -v ${ZELM_VERSION})")
endif()
file(STRINGS ${CMAKE_SOURCE_DIR}/debian/changelog ZELM_CHANGELOG_DATE
  REGEX "^ -- .*  [A-Z][a-z][a-z], " LIMIT_COUNT 1)
if(NOT ZELM_CHANGELOG_DATE MATCHES ", ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "debian/changelog: no date in \"${ZELM_CHANGELOG_DATE}\"")
endif()
set(day ${CMAKE_MATCH_1})
set(year ${CMAKE_MATCH_3})
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND months ${CMAKE_MATCH_2} month)
math(EXPR month "${month} + 1")
if(month LESS 10)
  set(month 0${month})
endif()
if(day LESS 10)
  set(day 0${day})
endif()
set(ZELM_RELEASE_DATE ${year}-${month}-${day})

# The About box and --version of the window.
if(TARGET zelm_gui)
  target_compile_definitions(zelm_gui PUBLIC ZELM_VERSION="${ZELM_VERSION}")
endif()

set(ZELM_PROGRAMS)
foreach(program ZelmProgrammer zelmprog zelm-adapter-sim)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    list(APPEND ZELM_PROGRAMS ${program})
  endif()
endforeach()

# Man pages with the project's version in their footers; Debian compresses
# them itself (dh_compress).
file(GLOB ZELM_MAN_PAGES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/man/*.1 ${CMAKE_SOURCE_DIR}/man/*.7)
set(ZELM_MAN_OUT)
foreach(page ${ZELM_MAN_PAGES})
  get_filename_component(name ${page} NAME)
  set(out ${CMAKE_BINARY_DIR}/man/${name})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${page} -DOUT=${out} -DVERSION=${ZELM_VERSION}
      -P ${CMAKE_SOURCE_DIR}/cmake/SetVersion.cmake
    DEPENDS ${page} ${CMAKE_SOURCE_DIR}/cmake/SetVersion.cmake VERBATIM)
  list(APPEND ZELM_MAN_OUT ${out})
endforeach()
foreach(section 1 7)
  set(pages ${ZELM_MAN_OUT})
  list(FILTER pages INCLUDE REGEX "\\.${section}$")
  install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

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

# The devices of the udev rule, as AppStream modaliases: the rule is the one list.
set(ZELM_UDEV_RULE ${CMAKE_SOURCE_DIR}/data/60-zelmprog.rules)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZELM_UDEV_RULE})
file(STRINGS ${ZELM_UDEV_RULE} rule_lines REGEX "^ATTRS{idVendor}==")
set(ZELM_MODALIASES)
foreach(line ${rule_lines})
  if(line MATCHES "idVendor}==\"([0-9a-f]+)\", ATTRS{idProduct}==\"([0-9a-f]+)\"")
    # Upper-case hex, as the kernel's modaliases have it.
    string(TOUPPER "${CMAKE_MATCH_1}" vendor)
    string(TOUPPER "${CMAKE_MATCH_2}" product)
    string(APPEND ZELM_MODALIASES "    <modalias>usb:v${vendor}p${product}d*</modalias>\n")
  endif()
endforeach()
string(STRIP "${ZELM_MODALIASES}" ZELM_MODALIASES)
set(ZELM_MODALIASES "    ${ZELM_MODALIASES}")
foreach(id ${ZELM_APP_ID} ${ZELM_CLI_ID})
  configure_file(${CMAKE_SOURCE_DIR}/data/${id}.metainfo.xml.in
    ${CMAKE_BINARY_DIR}/data/${id}.metainfo.xml @ONLY)
endforeach()

add_custom_target(zelm_install_data ALL DEPENDS ${ZELM_MAN_OUT} ${ZELM_PNGS})
# Everything the install takes, without the tests.
add_custom_target(zelm_package_parts)
add_dependencies(zelm_package_parts zelm_install_data zelm_completion ${ZELM_PROGRAMS})

install(FILES ${ZELM_SVG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${CMAKE_SOURCE_DIR}/data/${ZELM_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_BINARY_DIR}/data/${ZELM_APP_ID}.metainfo.xml
  ${CMAKE_BINARY_DIR}/data/${ZELM_CLI_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${CMAKE_SOURCE_DIR}/data/zelmprogrammer-mime.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages RENAME zelmprogrammer.xml)
install(FILES ${CMAKE_BINARY_DIR}/data/zelmprog.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME zelmprog)
install(FILES ${ZELM_UDEV_RULE} DESTINATION ${ZELM_UDEV_RULES_DIR})
# The station without a window as a service, one instance a job.
install(FILES ${CMAKE_SOURCE_DIR}/data/zelmprog-station@.service
  DESTINATION ${ZELM_SYSTEMD_UNIT_DIR})
