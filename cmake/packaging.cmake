# Install rules and the Debian package of s3-ha.
#
# `cmake --install` puts the command in bin/, its manual page in share/man/man1/ (gzip-compressed
# at build time, as Debian policy asks, whenever gzip is found) and README.md and LICENSE in
# share/doc/s3-ha/. A project that pulls s3-ha in with add_subdirectory() gets none of this
# unless it turns S3HA_INSTALL on, and never gets the CPack set-up, which would take over its own.

include(GNUInstallDirs)

option(S3HA_INSTALL "Install s3-ha, its manual page and its documentation" ${PROJECT_IS_TOP_LEVEL})

if(S3HA_INSTALL)
  install(TARGETS s3-ha RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  set(s3ha_man_source ${PROJECT_SOURCE_DIR}/docs/s3-ha.1)
  find_program(S3HA_GZIP_EXECUTABLE gzip)
  mark_as_advanced(S3HA_GZIP_EXECUTABLE)
  if(S3HA_GZIP_EXECUTABLE)
    # -n leaves the file name and time stamp out of the header, so the archive is reproducible.
    set(s3ha_man_page ${CMAKE_CURRENT_BINARY_DIR}/man/s3-ha.1.gz)
    add_custom_command(
      OUTPUT ${s3ha_man_page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -E copy ${s3ha_man_source} ${CMAKE_CURRENT_BINARY_DIR}/man/s3-ha.1
      COMMAND ${S3HA_GZIP_EXECUTABLE} -9nf ${CMAKE_CURRENT_BINARY_DIR}/man/s3-ha.1
      DEPENDS ${s3ha_man_source}
      COMMENT "Compressing the s3-ha(1) manual page"
      VERBATIM)
  else()
    set(s3ha_man_page ${s3ha_man_source})
  endif()
  add_custom_target(s3ha_man_page ALL DEPENDS ${s3ha_man_page})
  install(FILES ${s3ha_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

if(S3HA_INSTALL AND PROJECT_IS_TOP_LEVEL)
  set(S3HA_PACKAGE_MAINTAINER "s3-ha maintainers <maintainers@s3-ha.invalid>"
      CACHE STRING "Maintainer field of the Debian package")

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME s3-ha)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_CONTACT ${S3HA_PACKAGE_MAINTAINER})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "one-shot operator command recording a three-member HA S3 store")
  set(CPACK_PACKAGE_DESCRIPTION
      "s3-ha records, in one transaction under an advisory lock, the desired state of a
highly available S3-compatible object store of three Garage servers in the control-plane
PostgreSQL database: an app, a volume, an S3 pool and a volume task row for each member, on
three ready worker nodes. It writes rows and nothing else; a rerun, or a run that overlaps
another, writes nothing. The cluster's admin token is stored wrapped by envelope encryption,
under a local master key or through Google Cloud KMS. Settings come from the environment.")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)

  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${S3HA_PACKAGE_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION admin)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  # Runtime dependencies come from the binary itself (dpkg-shlibdeps), not from a hand-kept list.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

  include(CPack)
endif()
