# Build information, install layout and the Debian package (CPack), included from the top-level
# CMakeLists.txt after the targets are defined.
#   cmake --build --preset release --target package   ->  build/release/velmora_<version>_<arch>.deb

set(VELMORA_MAINTAINER "Velmora developers <dev@velmora.invalid>")

# The version and commit shown by `velmora --version` and the metrics, and the package's
# changelog, refreshed at every build (packaging/version.cmake decides the version).
find_package(Git QUIET)
set(VELMORA_BUILD_INFO_DIR "${CMAKE_BINARY_DIR}/generated")
add_custom_target(velmora_build_info
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
        -DOUTPUT=${VELMORA_BUILD_INFO_DIR}/velmora_build_info.h
        -DCHANGELOG=${VELMORA_BUILD_INFO_DIR}/changelog.gz -DBASE_VERSION=${PROJECT_VERSION}
        -DMAINTAINER=${VELMORA_MAINTAINER} -DGIT=${GIT_EXECUTABLE}
        -P ${PROJECT_SOURCE_DIR}/packaging/build_info.cmake
    BYPRODUCTS ${VELMORA_BUILD_INFO_DIR}/velmora_build_info.h ${VELMORA_BUILD_INFO_DIR}/changelog.gz
    COMMENT "Recording the version and the git commit"
    VERBATIM)
target_include_directories(velmora_core PRIVATE ${VELMORA_BUILD_INFO_DIR})
add_dependencies(velmora_core velmora_build_info)

# Debian wants manual pages compressed with gzip -9n.
add_custom_command(OUTPUT ${VELMORA_BUILD_INFO_DIR}/velmora.8.gz
    COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/packaging/velmora.8
        -DOUTPUT=${VELMORA_BUILD_INFO_DIR}/velmora.8.gz -P ${PROJECT_SOURCE_DIR}/packaging/gzip.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/velmora.8 ${PROJECT_SOURCE_DIR}/packaging/gzip.cmake
    VERBATIM)
add_custom_target(velmora_manual ALL DEPENDS ${VELMORA_BUILD_INFO_DIR}/velmora.8.gz)

include(GNUInstallDirs)
install(TARGETS velmora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/velmora.service
    ${PROJECT_SOURCE_DIR}/packaging/velmora@.service DESTINATION /lib/systemd/system)
# The example holds tokens once filled in: readable by root only (systemd reads it as root).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/velmora.env DESTINATION /etc/velmora
    PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
    ${VELMORA_BUILD_INFO_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${VELMORA_BUILD_INFO_DIR}/velmora.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
# The Grafana dashboard and the Prometheus alert rules, for an admin to load (see the README).
install(FILES ${PROJECT_SOURCE_DIR}/monitoring/velmora-dashboard.json
    ${PROJECT_SOURCE_DIR}/monitoring/velmora-rules.yml
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/velmora)
# The env file's 0600 is intended: it holds the tokens.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides DESTINATION
    ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME velmora)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VENDOR "Velmora")
set(CPACK_PACKAGE_CONTACT "${VELMORA_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "relay between a Telegram bot and a Discord bot")
set(CPACK_PACKAGE_DESCRIPTION
    "Velmora relays messages, media and reactions between Telegram chats and a\n Discord channel. It runs as one process configured by environment variables,\n with a hardened systemd unit (and a template unit for several bridges).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Runtime dependencies are the shared libraries the binary links, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates, shared-mime-info")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
# The version is decided when the package is built, from the sources as they are then.
configure_file(${PROJECT_SOURCE_DIR}/packaging/cpack_version.cmake.in
    ${CMAKE_BINARY_DIR}/cpack_version.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/cpack_version.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/cpack_clean.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
