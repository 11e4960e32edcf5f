# Installs the man pages, the changelog and the copyright file, and
# describes the Debian package built by `cpack -G DEB`. Included from the top
# CMakeLists.txt after the install() rules of the binary and the scripts,
# with GNUInstallDirs already loaded.

# Each script in bin/ gets a short man page, made from its opening comment
# (what the script says of itself), so that `man` knows every command installed.
set(PLUMFETCH_SCRIPT_PAGES)
set(PLUMFETCH_SCRIPT_SUMMARY_plumfetch-slurm-array "fetch the data sets of a list as a Slurm job array")
set(PLUMFETCH_SCRIPT_SUMMARY_plumfetch-slurm-again "submit again the data sets of a Slurm job array that a rerun can help")
set(PLUMFETCH_SCRIPT_SUMMARY_plumfetch-one "fetch one data set into its own folder, for GNU parallel")
foreach(script plumfetch-slurm-array plumfetch-slurm-again plumfetch-one)
  set(source ${PROJECT_SOURCE_DIR}/scripts/${script})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} body)
  # Whole-text regexes anchored on line feeds: the lines hold semicolons,
  # which a CMake list would split.
  string(REGEX REPLACE "#(!|SBATCH)[^\n]*\n" "" body "\n${body}")
  string(REGEX MATCH "^\n(#[^\n]*\n)+" comment "${body}")
  if(NOT comment MATCHES "\n#   (${script}[^\n]*)\n")
    message(FATAL_ERROR "scripts/${script} has no usage line '#   ${script} ...'")
  endif()
  set(synopsis ${CMAKE_MATCH_1})
  string(REPLACE "${CMAKE_MATCH_0}" "\n" comment "${comment}")
  string(REPLACE "\\" "\\e" comment "${comment}")
  string(REGEX REPLACE "\n# ?" "\n" comment "${comment}")
  string(REGEX REPLACE "\n([.'])" "\n@dot@\\1" comment "${comment}")
  string(REPLACE "@dot@" "\\&" comment "${comment}")
  string(STRIP "${comment}" comment)
  string(TOUPPER ${script} title)
  file(WRITE ${PROJECT_BINARY_DIR}/${script}.1
".TH ${title} 1 \"\" \"${PROJECT_NAME} ${PROJECT_VERSION}\" \"User Commands\"
.SH NAME
${script} \\- ${PLUMFETCH_SCRIPT_SUMMARY_${script}}
.SH SYNOPSIS
.B ${synopsis}
.SH DESCRIPTION
${comment}
.SH SEE ALSO
.BR plumfetch (1)
")
  list(APPEND PLUMFETCH_SCRIPT_PAGES ${PROJECT_BINARY_DIR}/${script}.1)
endforeach()

# Debian keeps man pages and changelogs gzip-compressed; -n leaves out the
# name and time stamp so that the package is the same from build to build.
# Without gzip they go in as they are.
find_program(PLUMFETCH_GZIP gzip)
set(PLUMFETCH_MAN_PAGE ${PROJECT_SOURCE_DIR}/doc/plumfetch.1 ${PLUMFETCH_SCRIPT_PAGES})
set(PLUMFETCH_CHANGELOG ${PROJECT_SOURCE_DIR}/doc/changelog)
if(PLUMFETCH_GZIP)
  foreach(doc PLUMFETCH_MAN_PAGE PLUMFETCH_CHANGELOG)
    set(packed_files)
    foreach(file IN LISTS ${doc})
      get_filename_component(name ${file} NAME)
      set(packed ${PROJECT_BINARY_DIR}/${name}.gz)
      add_custom_command(
        OUTPUT ${packed}
        COMMAND ${PLUMFETCH_GZIP} -9 -n -c ${file} > ${packed}
        DEPENDS ${file}
        COMMENT "Compressing ${name}"
        VERBATIM)
      list(APPEND packed_files ${packed})
    endforeach()
    set(${doc} ${packed_files})
  endforeach()
  add_custom_target(plumfetch_docs ALL DEPENDS ${PLUMFETCH_MAN_PAGE} ${PLUMFETCH_CHANGELOG})
endif()
install(FILES ${PLUMFETCH_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PLUMFETCH_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The copyright file in Debian's machine-readable form, made from LICENSE
# so that the two cannot drift apart: its first line gives the holder, the
# rest is the license text, indented, with "." for blank lines.
set(PLUMFETCH_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PLUMFETCH_LICENSE})
file(READ ${PLUMFETCH_LICENSE} license)
if(NOT license MATCHES "^Copyright \\(c\\) ([^\n]+)\n\n")
  message(FATAL_ERROR "LICENSE does not begin with a line 'Copyright (c) YEAR HOLDER'")
endif()
set(license_holder ${CMAKE_MATCH_1})
string(LENGTH "${CMAKE_MATCH_0}" skip)
string(SUBSTRING "${license}" ${skip} -1 license)
string(STRIP "${license}" license)
string(REPLACE "\n\n" "\n.\n" license "${license}")
string(REPLACE "\n" "\n " license "${license}")
file(WRITE ${PROJECT_BINARY_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}

Files: *
Copyright: ${license_holder}
License: ISC
 ${license}
")
install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The package gets a stripped binary; the build tree keeps its symbols and
# debugging information for the developers. Stripping, by cpack or by
# `cmake --install --strip`, also drops the compilers' version notes, as
# Debian's own packaging does.
set(CPACK_STRIP_FILES ON)
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/plumfetch\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()")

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
# the binary links the C++ runtime in and needs only the C library, and
# OpenSSL 3 (libssl3), which it loads for HTTPS, and libnghttp2 for HTTP/2.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libssl3 (>= 3.0.0), libnghttp2-14 (>= 1.43.0)")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
include(CPack)
