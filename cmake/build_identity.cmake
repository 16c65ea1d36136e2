# What identifies a build of portcheck, for every system:
#
# The name and version string every binary carries (src/version.cc.in). The
# link must keep it although nothing refers to it.
configure_file(${PROJECT_SOURCE_DIR}/src/version.cc.in version.cc @ONLY)
target_sources(portcheck PRIVATE ${PROJECT_BINARY_DIR}/version.cc)
target_link_options(portcheck PRIVATE
  $<$<CXX_COMPILER_ID:GNU,Clang>:-Wl,--require-defined=portcheck_version>)

# The exe's PE header has a time stamp: the time of the commit built, not of
# the link (cmake/pe_timestamp.cmake), so that every build of one commit is
# the same exe. It is linked again when that time changes.
if(WIN32)
  set(PORTCHECK_PE_TIMESTAMP ${PROJECT_BINARY_DIR}/pe-timestamp)
  add_custom_target(portcheck_pe_timestamp
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DSTAMP=${PORTCHECK_PE_TIMESTAMP}
      -P ${PROJECT_SOURCE_DIR}/cmake/pe_timestamp.cmake
    BYPRODUCTS ${PORTCHECK_PE_TIMESTAMP}
    VERBATIM)
  add_dependencies(portcheck portcheck_pe_timestamp)
  set_property(TARGET portcheck APPEND PROPERTY LINK_DEPENDS ${PORTCHECK_PE_TIMESTAMP})
  set_property(TARGET portcheck PROPERTY CXX_LINKER_LAUNCHER ${CMAKE_COMMAND}
    -DSTAMP=${PORTCHECK_PE_TIMESTAMP} -P ${PROJECT_SOURCE_DIR}/cmake/pe_timestamp.cmake --)
endif()
