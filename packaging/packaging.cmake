# Build information, install layout and the Debian package (CPack), included from the top-level
# CMakeLists.txt after the targets are defined.
#   cmake --build --preset release --target package   ->  build/release/velmora_<version>_<arch>.deb

# The commit shown by `velmora --version`, refreshed at every build.
find_package(Git QUIET)
set(VELMORA_BUILD_INFO_DIR "${CMAKE_BINARY_DIR}/generated")
add_custom_target(velmora_build_info
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
        -DOUTPUT=${VELMORA_BUILD_INFO_DIR}/velmora_build_info.h -DGIT=${GIT_EXECUTABLE}
        -P ${PROJECT_SOURCE_DIR}/packaging/build_info.cmake
    BYPRODUCTS ${VELMORA_BUILD_INFO_DIR}/velmora_build_info.h
    COMMENT "Recording the git commit"
    VERBATIM)
target_include_directories(velmora_core PRIVATE ${VELMORA_BUILD_INFO_DIR})
add_dependencies(velmora_core velmora_build_info)

include(GNUInstallDirs)
install(TARGETS velmora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/velmora.service DESTINATION /lib/systemd/system)
# The example holds tokens once filled in: readable by root only (systemd reads it as root).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/velmora.env DESTINATION /etc/velmora
    PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
    DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VENDOR "Velmora")
set(CPACK_PACKAGE_CONTACT "Velmora developers <dev@velmora.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "relay between a Telegram bot and a Discord bot")
set(CPACK_PACKAGE_DESCRIPTION
    "Velmora relays messages, media and reactions between Telegram chats and a Discord channel.\n It runs as one process configured by environment variables, with a hardened systemd unit.")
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
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
