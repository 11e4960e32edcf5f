# Installs the man page and describes the Debian package built by
# `cpack -G DEB`. Included from the top CMakeLists.txt after the binary's
# install() rule, with GNUInstallDirs already loaded.

# Debian keeps man pages gzip-compressed; -n leaves out the name and time
# stamp so that the package is the same from build to build.
set(PLUMFETCH_MAN_SOURCE ${PROJECT_SOURCE_DIR}/doc/plumfetch.1)
find_program(PLUMFETCH_GZIP gzip)
if(PLUMFETCH_GZIP)
  set(PLUMFETCH_MAN_PAGE ${PROJECT_BINARY_DIR}/plumfetch.1.gz)
  add_custom_command(
    OUTPUT ${PLUMFETCH_MAN_PAGE}
    COMMAND ${PLUMFETCH_GZIP} -9 -n -c ${PLUMFETCH_MAN_SOURCE} > ${PLUMFETCH_MAN_PAGE}
    DEPENDS ${PLUMFETCH_MAN_SOURCE}
    COMMENT "Compressing the man page"
    VERBATIM)
  add_custom_target(plumfetch_man ALL DEPENDS ${PLUMFETCH_MAN_PAGE})
else()
  set(PLUMFETCH_MAN_PAGE ${PLUMFETCH_MAN_SOURCE})
endif()
install(FILES ${PLUMFETCH_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_PACKAGE_NAME plumfetch)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "plumfetch project")
set(CPACK_PACKAGE_CONTACT "plumfetch maintainers <maintainers@plumfetch.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "download the files of one data set from an astronomical archive")
set(CPACK_PACKAGE_DESCRIPTION
    "plumfetch fetches the index of a data set, named by its six-character\n\
magic, from an archive's web server over HTTP/1.1, and downloads every FITS\n\
file it lists (or those whose names end with given patterns) into the\n\
current directory, skipping files already present.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# A fixed dependency list keeps the package buildable without dpkg-shlibdeps;
# the binary links the C++ runtime in and needs only the C library.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
include(CPack)
