# The Debian packages: `cpack -G DEB` in the build folder after a build makes two from one
# build. halvex-server: the program `halvex` (headless service, `halvex ctl`, the control
# page), the systemd user unit and the manual page; it links Qt Core, Network and Serial
# Port only, so a board without a desktop installs no graphics or sound stack.
# halvex: the window program, its desktop entry, icons and AppStream metainfo; it
# depends on halvex-server of the same version. Each carries what a Debian user expects:
# copyright, changelog and lintian's overrides.

# The maintainer: the person who builds the package, as Debian's tools name them
# (DEBFULLNAME and DEBEMAIL), else the author of this source tree's commits.
set(halvex_maintainer "")
if(DEFINED ENV{DEBEMAIL})
  set(halvex_maintainer "$ENV{DEBEMAIL}")
  if(DEFINED ENV{DEBFULLNAME} AND NOT halvex_maintainer MATCHES "<")
    set(halvex_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
  endif()
else()
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} config user.name
                    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                    OUTPUT_VARIABLE git_name OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} config user.email
                    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                    OUTPUT_VARIABLE git_email OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(git_name AND git_email)
      set(halvex_maintainer "${git_name} <${git_email}>")
    endif()
  endif()
endif()
# Build folders from before kept a placeholder address in their cache: it goes.
foreach(var HALVEX_MAINTAINER HALVEX_HOMEPAGE)
  if(${var} MATCHES "\\.invalid")
    unset(${var} CACHE)
  endif()
endforeach()
set(HALVEX_MAINTAINER "${halvex_maintainer}"
    CACHE STRING "The packages' Maintainer field: a name and an address")
# No home page unless one is named: the Homepage field and the metainfo's home page and
# screenshots are then left out.
set(HALVEX_HOMEPAGE "" CACHE STRING
    "The project's home page; the metainfo's screenshots are under docs/ there")
set(HALVEX_APPSTREAM_ID org.halvex.halvex)
set(HALVEX_DEB_RELEASE 1)

set(HALVEX_PACKAGING_DIR ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(staged ${CMAKE_CURRENT_BINARY_DIR}/packaging)

# The changelog's newest entry must name the version being packaged.
file(STRINGS ${HALVEX_PACKAGING_DIR}/changelog.Debian newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^halvex \\(${PROJECT_VERSION}-${HALVEX_DEB_RELEASE}\\) ")
  message(WARNING "packaging/changelog.Debian has no entry for "
                  "${PROJECT_VERSION}-${HALVEX_DEB_RELEASE}: add one before packaging")
endif()

# Debian wants manual pages and changelogs compressed, without a time stamp inside (-n)
# so that the package builds the same twice.
function(halvex_gzip source target)
  execute_process(COMMAND gzip -9nc ${source} OUTPUT_FILE ${target} COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
endfunction()

configure_file(docs/halvex.1.in ${staged}/halvex.1 @ONLY)
halvex_gzip(${staged}/halvex.1 ${staged}/halvex.1.gz)
# Its entry is signed by the packages' maintainer.
configure_file(${HALVEX_PACKAGING_DIR}/changelog.Debian ${staged}/changelog.Debian @ONLY)
halvex_gzip(${staged}/changelog.Debian ${staged}/changelog.Debian.gz)
configure_file(${HALVEX_PACKAGING_DIR}/copyright ${staged}/copyright @ONLY)
# Without a home page the metainfo names none and shows no screenshots.
file(READ ${HALVEX_PACKAGING_DIR}/halvex.metainfo.xml metainfo)
if(NOT HALVEX_HOMEPAGE)
  string(REGEX REPLACE "  <url type=\"homepage\">[^\n]*\n" "" metainfo "${metainfo}")
  string(REGEX REPLACE "  <screenshots>.*</screenshots>\n" "" metainfo "${metainfo}")
endif()
file(CONFIGURE OUTPUT ${staged}/${HALVEX_APPSTREAM_ID}.metainfo.xml CONTENT "${metainfo}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${HALVEX_PACKAGING_DIR}/halvex.metainfo.xml)

# Per package: the copyright file, the changelog and lintian's overrides.
set(halvex_components server)
set(halvex_packages halvex-server)
if(HALVEX_GUI)
  list(APPEND halvex_components desktop)
  list(APPEND halvex_packages halvex)
endif()
foreach(component package IN ZIP_LISTS halvex_components halvex_packages)
  set(package_overrides "")
  if(package STREQUAL "halvex")
    set(package_overrides [=[
# The desktop entry runs `halvex`, the command people type, which comes with halvex-server
# (a dependency) and hands the window to this package's program.
halvex: desktop-command-not-in-package halvex [usr/share/applications/halvex.desktop]]=])
  endif()
  configure_file(${HALVEX_PACKAGING_DIR}/lintian-overrides ${staged}/${package}.lintian-overrides
                 @ONLY)
  install(FILES ${staged}/copyright ${staged}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  install(FILES ${staged}/${package}.lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${package}
          COMPONENT ${component})
endforeach()
install(FILES ${staged}/halvex.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT server)
if(HALVEX_GUI)
  install(FILES ${staged}/${HALVEX_APPSTREAM_ID}.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT desktop)
endif()

set(CPACK_PACKAGE_NAME halvex)
set(CPACK_PACKAGE_VENDOR "The Halvex Server developers")
set(CPACK_PACKAGE_CONTACT "${HALVEX_MAINTAINER}")
# Each package's description starts with its own summary line (CPack would put a common
# CPACK_PACKAGE_DESCRIPTION_SUMMARY before both).
set(halvex_summary "drive, printer and clock server for the Tandy Color Computer")
set(halvex_about [=[
Halvex Server serves a Tandy Color Computer (CoCo 1, 2 or 3) over one
serial cable, or a CoCo emulator over TCP on the same machine. The CoCo
gets four virtual floppy drives that read and write raw disk image files
(*.dsk, *.os9), a printer and a clock.]=])
set(CPACK_DEBIAN_SERVER_DESCRIPTION "${halvex_summary} (service)
${halvex_about}

This package runs it without a window, as a service on a small board
next to the CoCo (a systemd user unit), controlled from a browser through
its control page or with the command halvex ctl. It needs no desktop.")
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION "${halvex_summary} (window)
${halvex_about}

This package adds the main window: the four drives with their lights and
sounds, the port and the machine type, an activity log of every request,
a statistics panel, and a printer window that prints on any printer of
the system or into a PDF file.")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${halvex_components})
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME halvex-server)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME halvex)
set(CPACK_DEBIAN_PACKAGE_SOURCE halvex)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${HALVEX_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
if(HALVEX_HOMEPAGE)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${HALVEX_HOMEPAGE}")
endif()
# The libraries come from dpkg-shlibdeps. The window is laid out for the Liberation
# fonts' metrics (without them captions are cut); Qt's X11/Wayland platform plugins are
# only recommended by libqt6gui6, and without them no window opens. Sound goes through
# PulseAudio (recommended) and printing through CUPS (suggested: it pulls in dozens of
# packages on a small board). Printer output as PDF embeds DejaVu Sans Mono, which the
# server makes.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "fonts-dejavu-core")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS
    "halvex-server (= ${PROJECT_VERSION}-${HALVEX_DEB_RELEASE}), fonts-liberation, qt6-qpa-plugins")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SUGGESTS "cups")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# Debian's modes whatever the builder's umask: directories 0755, control files 0644.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
