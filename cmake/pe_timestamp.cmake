# The Windows exe's PE header carries a time stamp, which the mingw-w64
# linker takes from SOURCE_DATE_EPOCH when it is set and from the clock
# otherwise. This script makes it the time of the commit built, so that
# every build of one commit gives the same exe.
#
#   cmake -DSOURCE_DIR=<tree> -DSTAMP=<file> -P pe_timestamp.cmake
#       writes the time into STAMP (only when it changed, so that the exe is
#       linked again exactly when the commit changes): SOURCE_DATE_EPOCH if
#       set, else the last commit's time, else 0 outside a git checkout;
#   cmake -DSTAMP=<file> -P pe_timestamp.cmake -- <link command...>
#       runs the link command with SOURCE_DATE_EPOCH set from STAMP (the
#       exe's linker launcher).
set(separator -1)
foreach(i RANGE ${CMAKE_ARGC})
  if(CMAKE_ARGV${i} STREQUAL "--")
    set(separator ${i})
    break()
  endif()
endforeach()

if(separator EQUAL -1)
  if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  else()
    execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY "${SOURCE_DIR}"
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
      set(epoch 0)
    endif()
  endif()
  file(WRITE "${STAMP}.new" "${epoch}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${STAMP}.new" "${STAMP}")
  file(REMOVE "${STAMP}.new")
  return()
endif()

file(STRINGS "${STAMP}" epoch LIMIT_COUNT 1)
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
set(command)
math(EXPR first "${separator} + 1")
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${first} ${last})
  list(APPEND command "${CMAKE_ARGV${i}}")
endforeach()
execute_process(COMMAND ${command} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the link failed (${status})")
endif()
