# The Windows exe's PE header carries a time stamp, which the mingw-w64
# linker takes from SOURCE_DATE_EPOCH when it is set and from the clock
# otherwise. The exe's linker launcher: runs the link command with
# SOURCE_DATE_EPOCH set from STAMP, the commit's time that
# cmake/build_identity_files.cmake wrote, so that every build of one commit
# gives the same exe.
#
#   cmake -DSTAMP=<file> -P pe_timestamp.cmake -- <link command...>
set(separator -1)
foreach(i RANGE ${CMAKE_ARGC})
  if(CMAKE_ARGV${i} STREQUAL "--")
    set(separator ${i})
    break()
  endif()
endforeach()
if(separator EQUAL -1)
  message(FATAL_ERROR "usage: cmake -DSTAMP=<file> -P pe_timestamp.cmake -- <link command...>")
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
