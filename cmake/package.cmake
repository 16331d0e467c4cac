# What is installed beside the two programs, and the Debian package of the
# packagers' tool. The device program is built per device with its key: it
# is installed by `cmake --install`, never packaged.

include(GNUInstallDirs)

# The man pages, gzipped as Debian ships them. Each names the project's
# version in its own text, so that it reads right where it stands too: a
# page that names another is a configure error.
set(man_pages man/upgrade-package.1 man/upgrade-decrypt.8)
foreach(page ${man_pages})
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE ".*\\." "" section ${name})
  file(STRINGS ${page} title LIMIT_COUNT 1 REGEX "^\\.TH ")
  string(REGEX MATCH "\"[a-z-]+ ([0-9.]+)\"" named "${title}")
  if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "${page}: its title names version '${CMAKE_MATCH_1}'; the project is ${PROJECT_VERSION}")
  endif()
  configure_file(${page} ${CMAKE_BINARY_DIR}/man/${name} COPYONLY)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${name}.gz
    COMMAND gzip -9nf -k ${CMAKE_BINARY_DIR}/man/${name}
    DEPENDS ${CMAKE_BINARY_DIR}/man/${name})
  list(APPEND man_gz ${CMAKE_BINARY_DIR}/man/${name}.gz)
  install(FILES ${CMAKE_BINARY_DIR}/man/${name}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
          COMPONENT tool)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_gz})

install(FILES completions/upgrade-package DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        COMPONENT tool)
# The shapes of --json's documents, for pipelines that check them.
file(GLOB json_schemas ${CMAKE_SOURCE_DIR}/upgrade-package/schemas/*.schema.json)
install(FILES ${json_schemas} DESTINATION ${CMAKE_INSTALL_DATADIR}/upgrade-package/schemas COMPONENT tool)

# Debian's own files for the package only, not for a plain install.
configure_file(cmake/debian/changelog ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.gz
  COMMAND gzip -9nf -k ${CMAKE_BINARY_DIR}/debian/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog)
add_custom_target(debian_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.gz)
install(FILES cmake/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/upgrade-package COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tool debian)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_PACKAGE_NAME upgrade-package)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "upgrade-decrypt developers <upgrade-decrypt@example.org>")
set(CPACK_DEBIAN_PACKAGE_NAME upgrade-package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # the dependencies, from the binary's own libraries
# Keys in a token: libcrypto loads libp11's engine, which loads the token's module
# (p11-kit's proxy by default), only when a pkcs11: URI is given.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libengine-pkcs11-openssl, p11-kit")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "make and check firmware upgrade packages for the device")
set(CPACK_PACKAGE_DESCRIPTION
    "upgrade-package encrypts a plain upgrade package as the device's front end\n\
lays it on the RAM disk, optionally signed, tells before shipping what the\n\
device will do with a package, by the device's own rules, and extracts a\n\
package's plain text. The device program, upgrade-decrypt, is built per\n\
device with its key and is not part of this package; its manual page is.")
include(CPack)
