# The Debian package: `cpack -G DEB` in the build folder after a build. Besides the
# program, its desktop entry and icons (resources/), it installs what a Debian user
# expects of a package: the manual page, the copyright file, the Debian changelog, the
# AppStream metainfo and lintian's overrides.

set(HALVEX_MAINTAINER "Halvex Server developers <maintainers@halvex.invalid>"
    CACHE STRING "The package's Maintainer field: a name and an address")
set(HALVEX_HOMEPAGE "https://halvex.invalid"
    CACHE STRING "The project's home page; the metainfo's screenshots are under docs/ there")
set(HALVEX_APPSTREAM_ID org.halvex.halvex)
set(HALVEX_DEB_RELEASE 1)

set(HALVEX_PACKAGING_DIR ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(staged ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(docdir ${CMAKE_INSTALL_DATADIR}/doc/halvex)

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
halvex_gzip(${HALVEX_PACKAGING_DIR}/changelog.Debian ${staged}/changelog.Debian.gz)
configure_file(${HALVEX_PACKAGING_DIR}/copyright ${staged}/copyright @ONLY)
configure_file(${HALVEX_PACKAGING_DIR}/halvex.metainfo.xml
               ${staged}/${HALVEX_APPSTREAM_ID}.metainfo.xml @ONLY)

install(FILES ${staged}/halvex.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${staged}/copyright ${staged}/changelog.Debian.gz DESTINATION ${docdir})
install(FILES ${staged}/${HALVEX_APPSTREAM_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${HALVEX_PACKAGING_DIR}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME halvex)

set(CPACK_PACKAGE_NAME halvex)
set(CPACK_PACKAGE_VENDOR "The Halvex Server developers")
set(CPACK_PACKAGE_CONTACT "${HALVEX_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "drive, printer and clock server for the Tandy Color Computer")
set(CPACK_PACKAGE_DESCRIPTION [=[
Halvex Server serves a Tandy Color Computer (CoCo 1, 2 or 3) over one
serial cable, or a CoCo emulator over TCP on the same machine. The CoCo
gets four virtual floppy drives that read and write raw disk image files
(*.dsk, *.os9), a printer whose output can be printed on any printer of
the system or into a PDF file, and a clock.

The main window shows the four drives with their lights and sounds, the
port and the machine type, and can open an activity log of every request
and a statistics panel. Without a display the program runs headless, as
a service on a small board next to the CoCo.]=])
set(CPACK_DEBIAN_PACKAGE_RELEASE ${HALVEX_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${HALVEX_HOMEPAGE}")
# The libraries come from dpkg-shlibdeps; the windows are laid out for the Liberation
# fonts' metrics (without them captions are cut); Qt's X11/Wayland platform plugins are
# only recommended by libqt6gui6, and without them no window opens. Sound goes through
# PulseAudio (recommended) and printing through CUPS (suggested). Printer output as PDF
# embeds DejaVu Sans Mono.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-liberation, fonts-dejavu-core, qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse")
# Printing is optional, and cups pulls in dozens of packages on a small board.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "cups")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# Debian's modes whatever the builder's umask: directories 0755, control files 0644.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
