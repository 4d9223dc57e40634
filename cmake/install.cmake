# What `cmake --install` puts under the prefix, and the Debian package of
# updpkg that `cpack` makes in the build tree.
#
# A development build (plain, sanitize) installs the two programs for this
# machine, by component:
#   updater  bin/updater and the user documentation, share/doc/updater/
#   updpkg   bin/updpkg, its manual page (made from its --help) and the
#            release engineers' documentation, share/doc/updpkg/
# A shipped build (static, aarch64) installs only the updater that goes
# into update packages, as the component "shipped":
#   lib/updater/PROCESSOR/updater  (PROCESSOR aarch64 for the appliance)
# The test tooling is never installed.
include(GNUInstallDirs)

if(UPDATER_STATIC)
  # Not GNUInstallDirs' LIBDIR: with the prefix /usr that names the build
  # host's multiarch folder, and this program is the appliance's.
  install(TARGETS updater RUNTIME DESTINATION "lib/updater/${CMAKE_SYSTEM_PROCESSOR}"
    COMPONENT shipped)
  return()
endif()

install(TARGETS updater RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT updater)
install(FILES README.md docs/usage.md docs/failures.md docs/other-accounts.md docs/shipped.md
  DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT updater)

install(TARGETS updpkg RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT updpkg)
install(FILES docs/release-engineering.md
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/updpkg" COMPONENT updpkg)

# The manual page of updpkg: its --help and every command's, made when
# updpkg is built. (The updater's -h is no help to read: the program writes
# the update log and the system log before it looks at its options.)
set(UPDPKG_MAN "${CMAKE_BINARY_DIR}/man/updpkg.1.gz")
add_custom_command(
  OUTPUT "${UPDPKG_MAN}"
  COMMAND "${CMAKE_COMMAND}" "-DPROGRAM=$<TARGET_FILE:updpkg>" "-DOUTPUT=${UPDPKG_MAN}"
    "-DDESCRIPTION=make, show and check update packages of the updater"
    -P "${CMAKE_SOURCE_DIR}/cmake/help_man.cmake"
  DEPENDS updpkg "${CMAKE_SOURCE_DIR}/cmake/help_man.cmake"
  COMMENT "Making the manual page of updpkg from its --help"
  VERBATIM)
add_custom_target(updpkg_man ALL DEPENDS "${UPDPKG_MAN}")
install(FILES "${UPDPKG_MAN}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT updpkg)

# The Debian package "updpkg" for build hosts: `cpack` in the build tree.
file(STRINGS "${CMAKE_SOURCE_DIR}/updpkg/main.cc" updpkg_version_line
  REGEX "kVersion\\[\\] = \"updpkg [0-9.]+\"")
string(REGEX MATCH "[0-9.]+" UPDPKG_VERSION "${updpkg_version_line}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME updater)
set(CPACK_PACKAGE_VERSION "${UPDPKG_VERSION}")
set(CPACK_PACKAGE_CONTACT "the updater's developers")
set(CPACK_DEB_COMPONENT_INSTALL ON)
# The package is for use, not debugging: its program without symbols.
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL updpkg)
set(CPACK_DEBIAN_UPDPKG_PACKAGE_NAME updpkg)
set(CPACK_DEBIAN_UPDPKG_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_UPDPKG_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_UPDPKG_DESCRIPTION
  "package tool for the updater's release engineers\n\
updpkg makes an update package of the network storage appliance's updater\n\
from its parts, shows it, writes and verifies its checksum file, plans the\n\
flash update and runs the updater's package checks against an installed\n\
system.")
# The shared libraries' packages as dpkg-shlibdeps (dpkg-dev) finds them,
# or without it those of Debian 12; and xz, which `updpkg create`
# compresses the system archive with.
find_program(UPDATER_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(UPDATER_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_UPDPKG_PACKAGE_DEPENDS "xz-utils")
else()
  set(CPACK_DEBIAN_UPDPKG_PACKAGE_DEPENDS
    "libc6, libgcc-s1, libstdc++6, libsodium23, libjson-c5, zlib1g, xz-utils")
endif()
include(CPack)

# What a prefix gets, file by file, and the package's name, version,
# dependencies and files (without dpkg-deb the test is skipped).
add_test(NAME install_prefix
  COMMAND "${CMAKE_SOURCE_DIR}/cmake/install_test.sh" prefix "${CMAKE_BINARY_DIR}" "${UPDPKG_VERSION}")
add_test(NAME install_deb
  COMMAND "${CMAKE_SOURCE_DIR}/cmake/install_test.sh" deb "${CMAKE_BINARY_DIR}" "${UPDPKG_VERSION}")
set_tests_properties(install_prefix install_deb PROPERTIES LABELS install SKIP_RETURN_CODE 77
  TIMEOUT 120)
