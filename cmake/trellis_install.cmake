# What `cmake --install` puts in a prefix, the CMake package and pkg-config file that let
# host programs find the library there, and the Debian packages cpack makes of it
# (scripts/package.sh): streamhub (the server, its systemd unit, /etc/default/streamhub and
# the maintainer scripts of packaging/), libtrellisN (the shared libraries) and
# libtrellis-dev (headers, CMake package, pkg-config file).
include(CMakePackageConfigHelpers)

set(TRELLIS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/trellis)
install(EXPORT trellisTargets NAMESPACE trellis:: DESTINATION ${TRELLIS_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/trellisConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/trellisConfig.cmake INSTALL_DESTINATION ${TRELLIS_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/trellisConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/trellisConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/trellisConfigVersion.cmake
  DESTINATION ${TRELLIS_CMAKE_DIR} COMPONENT dev)
# The file finds the prefix relative to itself, so the same file serves any prefix.
file(RELATIVE_PATH TRELLIS_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/packaging/trellis.pc.in ${CMAKE_CURRENT_BINARY_DIR}/trellis.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/trellis.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The server. Its SQL scripts and resource-type files are compiled into libtrellis as Qt
# resources, so the program needs no data files beside it.
if(TARGET streamhub)
  set_target_properties(streamhub_core PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  install(TARGETS streamhub RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
  install(TARGETS streamhub_core LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT server NAMELINK_SKIP)
  # The unit names the program where the package puts it.
  set(TRELLIS_PACKAGE_PREFIX /usr CACHE STRING "Install prefix of the Debian packages")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/streamhub.service.in
    ${CMAKE_CURRENT_BINARY_DIR}/streamhub.service @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/streamhub.service DESTINATION lib/systemd/system COMPONENT server)
  # The service's settings (its first administrator password among them): the package's
  # only file in /etc, a conffile, readable by root alone. Not part of a prefix install.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/streamhub.default DESTINATION /etc/default RENAME streamhub
    PERMISSIONS OWNER_READ OWNER_WRITE COMPONENT server EXCLUDE_FROM_ALL)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trellis)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Replicated configuration layer of a video-surveillance system")
set(CPACK_PACKAGE_CONTACT "trellis developers <trellis@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${TRELLIS_PACKAGE_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
# Programs and libraries ship stripped; their symbols and debug information go into
# -dbgsym packages (.ddeb) beside them.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_COMPONENTS_ALL server runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(trellis_runtime_package libtrellis${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME streamhub)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS
  "${trellis_runtime_package} (= ${PROJECT_VERSION}), adduser, libqt5sql5-sqlite")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm
  ${PROJECT_SOURCE_DIR}/packaging/postrm ${PROJECT_SOURCE_DIR}/packaging/conffiles
  ${PROJECT_SOURCE_DIR}/packaging/triggers)
set(CPACK_DEBIAN_SERVER_DESCRIPTION "trellis configuration server (streamhub) and its systemd unit")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${trellis_runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libqt5core5a, libqt5network5, libqt5sql5, libqt5xml5, zlib1g, libssl3 | libssl1.1")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_GENERATE_SHLIBS ON)
# The dynamic linker's cache learns of the libraries when the package comes and goes.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "trellis configuration library (libtrellis and its platform library)")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtrellis-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "${trellis_runtime_package} (= ${PROJECT_VERSION}), qtbase5-dev, libboost-dev, zlib1g-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "trellis headers, CMake package and pkg-config file for host programs")
include(CPack)
