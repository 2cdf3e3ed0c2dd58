# Installs the library, its headers, a CMake package (find_package(quorvantix)
# gives quorvantix::quorvantix_gpu) and the pkg-config file quorvantix_gpu.pc.
include(CMakePackageConfigHelpers)

set(QUORVANTIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quorvantix)

install(TARGETS quorvantix_gpu EXPORT quorvantixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/quorvantix
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT quorvantixTargets
  NAMESPACE quorvantix::
  DESTINATION ${QUORVANTIX_CMAKE_DIR})

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/quorvantixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quorvantixConfig.cmake
  INSTALL_DESTINATION ${QUORVANTIX_CMAKE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/quorvantixConfigVersion.cmake
  COMPATIBILITY ExactVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/quorvantixConfig.cmake
  ${PROJECT_BINARY_DIR}/quorvantixConfigVersion.cmake
  DESTINATION ${QUORVANTIX_CMAKE_DIR})

# The .pc file finds its prefix from its own place, so that
# `cmake --install --prefix DIR` gives a working file for any DIR.
file(RELATIVE_PATH QUORVANTIX_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/quorvantix_gpu.pc.in
  ${PROJECT_BINARY_DIR}/quorvantix_gpu.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quorvantix_gpu.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
