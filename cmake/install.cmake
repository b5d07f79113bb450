# Installing trifat: the library and its one public header, the programs with
# their manual pages and bash completion, a CMake package (find_package(trifat)
# gives trifat::trifat) and a pkg-config file; and a Debian package of it all
# through CPack (cpack -G DEB).
include(CMakePackageConfigHelpers)

install(TARGETS trifat EXPORT trifatTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES api/fs.h api/fs_codes.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/trifat)
# The licence, in Debian's machine-readable form (/usr/share/doc/trifat/copyright
# in the package).
install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(EXPORT trifatTargets
  FILE trifatTargets.cmake
  NAMESPACE trifat::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/trifat)
configure_package_config_file(packaging/trifatConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/trifatConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/trifat)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/trifatConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/trifatConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/trifatConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/trifat)

# pkg-config: the prefix is found from where the file lies, so an installed
# tree (cmake --install --prefix DIR) can be anywhere.
file(RELATIVE_PATH trifat_pc_up ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" trifat_pc_up "${trifat_pc_up}")
set(trifat_pc_prefix "\${pcfiledir}/${trifat_pc_up}")
# A static library names the C++ runtime a C caller's link needs.
set(trifat_pc_runtime "")
foreach(lib IN LISTS trifat_cxx_runtime)
  string(APPEND trifat_pc_runtime " -l${lib}")
endforeach()
configure_file(packaging/trifat.pc.in ${CMAKE_CURRENT_BINARY_DIR}/trifat.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/trifat.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(TRIFAT_BUILD_TOOLS AND NOT CMAKE_CROSSCOMPILING)
  install(TARGETS trifat-tool trifat-stress RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The tool's page is written from its own help texts; the driver's is kept
  # by hand.
  set(man_dir ${CMAKE_CURRENT_BINARY_DIR}/man)
  add_custom_command(OUTPUT ${man_dir}/trifat.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${man_dir}
    COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:trifat-tool> -DVERSION=${PROJECT_VERSION}
            -DOUT=${man_dir}/trifat.1 -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/help_to_man.cmake
    COMMAND gzip -9 -n -f ${man_dir}/trifat.1
    DEPENDS trifat-tool ${CMAKE_CURRENT_SOURCE_DIR}/cmake/help_to_man.cmake
    VERBATIM)
  add_custom_command(OUTPUT ${man_dir}/trifat-stress.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${man_dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/packaging/trifat-stress.1 ${man_dir}/trifat-stress.1
    COMMAND gzip -9 -n -f ${man_dir}/trifat-stress.1
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/trifat-stress.1
    VERBATIM)
  set(trifat_man_pages ${man_dir}/trifat.1.gz ${man_dir}/trifat-stress.1.gz)
  add_custom_target(trifat_man ALL DEPENDS ${trifat_man_pages})
  install(FILES ${trifat_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES packaging/trifat.bash-completion
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    RENAME trifat)
endif()

set(CPACK_PACKAGE_NAME trifat)
set(CPACK_PACKAGE_VENDOR "trifat developers")
set(CPACK_PACKAGE_CONTACT "trifat developers <trifat@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# trifat mount needs fusermount3 to mount; the rest of the package does not.
if(TARGET trifat-tool AND FUSE3_FOUND)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS fuse3)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
include(CPack)
