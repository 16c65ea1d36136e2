# What identifies a build of portcheck, for every system:
#
# The string every binary carries, "portcheck version 1.1.0 (commit C)"
# (src/version.cc), and the exe's version resource name the commit built and
# mark a tree with uncommitted changes. They are written at every build, not
# at configure time, since a commit changes nothing CMake watches:
# cmake/build_identity_files.cmake writes identity/build_identity.h, and the
# time the exe's PE header carries, each only when it changed. The link must
# keep the string although nothing refers to it.
set(PORTCHECK_IDENTITY_HEADER ${PROJECT_BINARY_DIR}/identity/build_identity.h)
set(PORTCHECK_PE_TIMESTAMP ${PROJECT_BINARY_DIR}/pe-timestamp)
add_custom_target(portcheck_identity
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/identity
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DVERSION=${PROJECT_VERSION}
    -DHEADER=${PORTCHECK_IDENTITY_HEADER} -DSTAMP=${PORTCHECK_PE_TIMESTAMP}
    -P ${PROJECT_SOURCE_DIR}/cmake/build_identity_files.cmake
  BYPRODUCTS ${PORTCHECK_IDENTITY_HEADER} ${PORTCHECK_PE_TIMESTAMP}
  VERBATIM)
add_dependencies(portcheck portcheck_identity)
target_sources(portcheck PRIVATE src/version.cc)
target_include_directories(portcheck PRIVATE ${PROJECT_BINARY_DIR}/identity)
set_source_files_properties(src/version.cc PROPERTIES OBJECT_DEPENDS ${PORTCHECK_IDENTITY_HEADER})
target_link_options(portcheck PRIVATE
  $<$<CXX_COMPILER_ID:GNU,Clang>:-Wl,--require-defined=portcheck_version>)

# The exe: its version resource includes the header too, and its PE header
# has a time stamp, the time of the commit built and not of the link
# (cmake/pe_timestamp.cmake), so that every build of one commit is the same
# exe. It is linked again when that time changes.
if(WIN32)
  set_property(SOURCE ${PROJECT_BINARY_DIR}/portcheck.rc APPEND PROPERTY
    OBJECT_DEPENDS ${PORTCHECK_IDENTITY_HEADER})
  set_property(TARGET portcheck APPEND PROPERTY LINK_DEPENDS ${PORTCHECK_PE_TIMESTAMP})
  set_property(TARGET portcheck PROPERTY CXX_LINKER_LAUNCHER ${CMAKE_COMMAND}
    -DSTAMP=${PORTCHECK_PE_TIMESTAMP} -P ${PROJECT_SOURCE_DIR}/cmake/pe_timestamp.cmake --)
endif()
