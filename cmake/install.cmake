# What "cmake --install BUILD --prefix P" puts under P (GNU layout), and the
# Debian package "cpack -G DEB" makes of the same files. Every installed
# path is relative to the prefix, and the files find each other relative to
# themselves, so an installed tree still works after it is moved.
include(CMakePackageConfigHelpers)

set(KTVHD_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KTVHD)

# Each file belongs to one component, and each component is one Debian
# package: runtime (the library), dev (what a host builds with), tool (ktvhd
# and the attachment server, installed by their own folders' rules) and
# nbdkit (the plugin, nbd/).
install(FILES ${PROJECT_SOURCE_DIR}/include/ktvhd.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/include/ktvhd_string_inline.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
          COMPONENT dev)
endif()
install(TARGETS KTVHD EXPORT KTVHDTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

# find_package(KTVHD) gives the imported target KTVHD::KTVHD.
install(EXPORT KTVHDTargets NAMESPACE KTVHD:: DESTINATION ${KTVHD_CMAKE_PACKAGE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KTVHDConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/KTVHDConfig.cmake INSTALL_DESTINATION ${KTVHD_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/KTVHDConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/KTVHDConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/KTVHDConfigVersion.cmake
  DESTINATION ${KTVHD_CMAKE_PACKAGE_DIR} COMPONENT dev)

# pkg-config: the prefix is found from the .pc file's own folder.
file(RELATIVE_PATH KTVHD_PC_PREFIX_FROM_PCDIR ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" KTVHD_PC_PREFIX_FROM_PCDIR "${KTVHD_PC_PREFIX_FROM_PCDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/ktvhd.pc.in ${CMAKE_CURRENT_BINARY_DIR}/ktvhd.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ktvhd.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The Debian packages, as Debian splits a library: "cpack -G DEB" in a build
# configured with -DCMAKE_INSTALL_PREFIX=/usr (so that the library goes to
# the multiarch folder and the plugin to nbdkit's own) makes
#   libktvhd0            the library, named after its soname; shlibs and
#                        the ldconfig trigger
#   libktvhd-dev         ktvhd.h, the libKTVHD.so link, pkg-config, CMake
#   ktvhd                the tool, its man page and completion, and the
#                        attachment server
#   nbdkit-plugin-ktvhd  the plugin (nbdkit ktvhd DISK)
# each with its copyright file and changelog, binaries stripped, run-time
# dependencies found by dpkg-shlibdeps (tests/install/debian_test.sh).
if(WIN32)
  return()
endif()
set(KTVHD_DEBIAN_PACKAGES runtime libktvhd0 dev libktvhd-dev tool ktvhd)
if(KTVHD_WITH_NBDKIT_PLUGIN)
  list(APPEND KTVHD_DEBIAN_PACKAGES nbdkit nbdkit-plugin-ktvhd)
endif()
find_program(KTVHD_GZIP gzip REQUIRED)
set(KTVHD_DEBIAN_CHANGELOG ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz)
add_custom_command(OUTPUT ${KTVHD_DEBIAN_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/debian
  COMMAND ${KTVHD_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/cmake/debian/changelog > ${KTVHD_DEBIAN_CHANGELOG}
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog
  COMMENT "Compressing the Debian changelog")
add_custom_target(ktvhd-debian-changelog ALL DEPENDS ${KTVHD_DEBIAN_CHANGELOG})
set(KTVHD_CPACK_COMPONENTS "")
while(KTVHD_DEBIAN_PACKAGES)
  list(POP_FRONT KTVHD_DEBIAN_PACKAGES component package)
  list(APPEND KTVHD_CPACK_COMPONENTS ${component})
  string(TOUPPER ${component} COMPONENT)
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${COMPONENT}_FILE_NAME DEB-DEFAULT)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${KTVHD_DEBIAN_CHANGELOG}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endwhile()

set(CPACK_PACKAGE_NAME ktvhd)
set(CPACK_PACKAGE_VENDOR "KTVHD")
set(CPACK_PACKAGE_CONTACT "KTVHD maintainers <maintainers@ktvhd.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_COMPONENTS_ALL ${KTVHD_CPACK_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_TOOL_DEPENDS runtime)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tool's libKTVHD.so.0 is this build's: the package dependency on it is
# the component's (above), and dpkg-shlibdeps finds the file here.
get_target_property(KTVHD_LIBRARY_BUILD_DIR KTVHD BINARY_DIR)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${KTVHD_LIBRARY_BUILD_DIR})
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://ktvhd.invalid/")
# A shlibs file for every package with a versioned library (the runtime
# one), and the ldconfig trigger (cmake/debian/triggers).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_NBDKIT_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_NBDKIT_PACKAGE_DEPENDS nbdkit)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "VHD virtual disk files and the link files that name them (library)
libKTVHD creates, attaches, merges and compacts VHD virtual disks and
reads and writes the link files that name them, behind the export table
of its Windows DLL.")
set(CPACK_COMPONENT_DEV_DESCRIPTION "VHD virtual disk files and their link files (development files)
The header ktvhd.h, the libKTVHD.so link, the pkg-config file and the
CMake package for building programs that use libKTVHD.")
set(CPACK_COMPONENT_TOOL_DESCRIPTION "command-line tool for VHD virtual disks and their link files
ktvhd creates, inspects, checks, converts, resizes, merges, compacts,
attaches and serves VHD virtual disks. Attaching needs root; the disk is
served to a loop device by the attachment server installed with it.")
set(CPACK_COMPONENT_NBDKIT_DESCRIPTION "nbdkit plugin serving VHD virtual disks
nbdkit-ktvhd-plugin lets nbdkit serve a VHD virtual disk, or a chain of
differencing disks, over NBD: nbdkit ktvhd DISK.")
include(CPack)
