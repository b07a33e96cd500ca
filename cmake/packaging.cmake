# Installing Sorvane as a desktop program, and its Debian package:
#   cmake --install build/release --prefix /usr/local --strip   (or DESTDIR=… for staging)
#   cpack -G DEB --config build/release/CPackConfig.cmake (scripts/package)
# What goes where (under the prefix):
#   bin/sorvane-talv                                             the program
#   share/applications/org.sorvane.Sorvane.desktop               its launcher entry
#   share/icons/hicolor/{48,64,128,256,512}x…/apps/org.sorvane.Sorvane.png, scalable/apps/….svg
#   share/metainfo/org.sorvane.Sorvane.metainfo.xml              AppStream description
#   share/man/man1/sorvane-talv.1.gz                             the manual page
#   share/doc/sorvane/{copyright,changelog.gz}                  what Debian asks of every package
# The id is also the window's class and the MPRIS DesktopEntry (src/main.cpp, src/platform/mpris.h).
include(GNUInstallDirs)

set(SORVANE_APP_ID org.sorvane.Sorvane)
# The date of PROJECT_VERSION: in the metainfo's release list and the package's changelog.
set(SORVANE_RELEASE_DATE 2026-12-17)
set(SORVANE_RELEASE_DATE_RFC2822 "Thu, 17 Dec 2026 00:00:00 +0000")
# The package's maintainer address (Debian requires one).
set(SORVANE_MAINTAINER "Sorvane developers <packaging@sorvane.org>")
set(SORVANE_SCREENSHOT_URL "https://sorvane.org/screenshots/main-window.png"
    CACHE STRING "Where resources/screenshots/main-window.png is published (the AppStream screenshot)")

if(TARGET sorvane-talv)
  install(TARGETS sorvane-talv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # A stripped install (cmake --install --strip, CPack) also drops the compilers' ident strings, as
  # Debian's own packaging does: plain strip keeps .comment.
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/sorvane-talv\" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR \"Could not strip sorvane-talv's .comment section\")
    endif()
  endif()")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/resources/${SORVANE_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# Drawn by tools/make-icon --hicolor resources/icons.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
configure_file(${PROJECT_SOURCE_DIR}/resources/${SORVANE_APP_ID}.metainfo.xml.in
  ${PROJECT_BINARY_DIR}/${SORVANE_APP_ID}.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/${SORVANE_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Debian wants a copyright file and a compressed changelog in the package's doc folder.
set(SORVANE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/sorvane)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog CONTENT
  "sorvane (${PROJECT_VERSION}) unstable; urgency=medium\n\n  * Release ${PROJECT_VERSION}.\n\n -- ${SORVANE_MAINTAINER}  ${SORVANE_RELEASE_DATE_RFC2822}\n")
execute_process(COMMAND gzip -9 -n -f -k changelog WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/packaging
  RESULT_VARIABLE sorvane_gzip_status)
if(NOT sorvane_gzip_status EQUAL 0)
  message(FATAL_ERROR "Could not compress the package's changelog (gzip)")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/resources/copyright DESTINATION ${SORVANE_DOC_DIR})
# The manual page, compressed as Debian wants it.
configure_file(${PROJECT_SOURCE_DIR}/resources/sorvane-talv.1 ${PROJECT_BINARY_DIR}/packaging/sorvane-talv.1 COPYONLY)
execute_process(COMMAND gzip -9 -n -f -k sorvane-talv.1 WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/packaging
  RESULT_VARIABLE sorvane_gzip_status)
if(NOT sorvane_gzip_status EQUAL 0)
  message(FATAL_ERROR "Could not compress the manual page (gzip)")
endif()
install(FILES ${PROJECT_BINARY_DIR}/packaging/sorvane-talv.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${SORVANE_DOC_DIR})

set(CPACK_PACKAGE_NAME sorvane)
set(CPACK_PACKAGE_VENDOR "Sorvane")
set(CPACK_PACKAGE_CONTACT "${SORVANE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop music player for Jellyfin servers")
# Lines of at most 80 characters: CPack indents each one for the control file.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Sorvane plays the music library of a Jellyfin server. Sign in, browse the\n"
  "library and your playlists as sortable, searchable track tables, stream\n"
  "tracks or play them from a local cache that fills as you listen, manage\n"
  "playlists and favorites on the server, and play a built-in list of internet\n"
  "radio stations. Now Playing and the media keys work through MPRIS.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # sorvane_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries' packages come from dpkg-shlibdeps. Beside them: libGL.so.1, which SDL opens
# at run time for the OpenGL window (and which brings a GLX driver), and the fonts, opened by name
# or path.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libgl1, fontconfig, fonts-dejavu-core, fonts-jetbrains-mono, fonts-material-design-icons-iconfont")
# The Secret Service keeps the session between starts; Inter is the preferred interface face;
# "Show in File Manager" falls back to xdg-open where no file manager answers on the bus.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring, fonts-inter, fonts-wqy-microhei, xdg-utils")
include(CPack)
