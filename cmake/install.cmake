# What "cmake --install BUILD --prefix P" puts under P (GNU layout), and the
# Debian package "cpack -G DEB" makes of the same files. Every installed
# path is relative to the prefix, and the files find each other relative to
# themselves, so an installed tree still works after it is moved.
include(CMakePackageConfigHelpers)

set(KTVHD_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KTVHD)

install(FILES ${PROJECT_SOURCE_DIR}/include/ktvhd.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/include/ktvhd_string_inline.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()
install(TARGETS KTVHD EXPORT KTVHDTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# find_package(KTVHD) gives the imported target KTVHD::KTVHD.
install(EXPORT KTVHDTargets NAMESPACE KTVHD:: DESTINATION ${KTVHD_CMAKE_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KTVHDConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/KTVHDConfig.cmake INSTALL_DESTINATION ${KTVHD_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/KTVHDConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/KTVHDConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/KTVHDConfigVersion.cmake
  DESTINATION ${KTVHD_CMAKE_PACKAGE_DIR})

# pkg-config: the prefix is found from the .pc file's own folder.
file(RELATIVE_PATH KTVHD_PC_PREFIX_FROM_PCDIR ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" KTVHD_PC_PREFIX_FROM_PCDIR "${KTVHD_PC_PREFIX_FROM_PCDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/ktvhd.pc.in ${CMAKE_CURRENT_BINARY_DIR}/ktvhd.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ktvhd.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(CPACK_PACKAGE_NAME ktvhd)
set(CPACK_PACKAGE_VENDOR "KTVHD")
set(CPACK_PACKAGE_CONTACT "KTVHD maintainers <maintainers@ktvhd.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VHD virtual disk files and the link files that name them")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The attachment server needs libfuse3; the rest only the C and C++ runtimes.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libfuse3-3")
include(CPack)
