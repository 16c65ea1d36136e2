# Run at every build (the portcheck_identity target, cmake/build_identity.cmake):
# writes what identifies this build, each file only when its content changed,
# so that a build recompiles or links again exactly when the commit, its time
# or the mark of uncommitted changes changed.
#
#   cmake -DSOURCE_DIR=<tree> -DVERSION=<x.y.z> -DHEADER=<file> -DSTAMP=<file>
#         -P build_identity_files.cmake
#
# HEADER defines the texts that src/version.cc and the exe's version
# resource carry: "1.1.0 (commit 0123456789ab)", with ", modified" before
# the parenthesis closes when the tree differs from the commit
# (cmake/source_identity.cmake says when). STAMP holds the time for the
# exe's PE time stamp: SOURCE_DATE_EPOCH if set, else the commit's
# (cmake/pe_timestamp.cmake hands it to the linker).
include(${CMAKE_CURRENT_LIST_DIR}/source_identity.cmake)
portcheck_source_identity("${SOURCE_DIR}" commit time modified)

# Twelve hex digits name a commit in any repository of this size, and
# the same twelve in every clone (git's own short form grows with the
# repository).
string(SUBSTRING "${commit}" 0 12 short)
if(modified)
  set(text "${VERSION} (commit ${short}, modified)")
else()
  set(text "${VERSION} (commit ${short})")
endif()

function(write_if_different path content)
  file(WRITE "${path}.new" "${content}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${path}.new" "${path}")
  file(REMOVE "${path}.new")
endfunction()

write_if_different("${HEADER}" "\
// Written by cmake/build_identity_files.cmake at every build.
#define PORTCHECK_VERSION_TEXT \"${text}\"
#define PORTCHECK_COMMIT_MODIFIED ${modified}
#define PORTCHECK_PRIVATE_BUILD_TEXT \"uncommitted changes to commit ${short}\"
")

if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(time "$ENV{SOURCE_DATE_EPOCH}")
endif()
write_if_different("${STAMP}" "${time}\n")
