# Which commit a source tree holds, and when it was committed: every binary
# names the commit (portcheck version X (commit C)), and the exe's PE time
# stamp and every date in the packages are the commit's time.
#
# An export made by `git archive` has no .git: git wrote the commit and its
# time into cmake/exported_commit (export-subst, .gitattributes), and the
# export is taken to be that commit. A checkout keeps the placeholder there,
# and git is asked for the commit checked out, its committer time, and
# whether the tree differs from it: a tracked file changed, or a file that
# git does not ignore added (a new document would go into the packages).
# Such a tree is "modified". Anything else (a copy without .git, no git on
# the machine, a tree inside another project's checkout) is commit
# "unknown", time 0.
#
#   include(source_identity.cmake)
#   portcheck_source_identity(<tree> <commit var> <time var> <modified var>)
#       sets the full commit id (or "unknown"), its time, and 1 or 0;
#
#   cmake -DSOURCE_DIR=<tree> -P source_identity.cmake
#       prints "<commit> <time> <modified>" (scripts/package.sh, the tests).

function(portcheck_source_identity tree commit_var time_var modified_var)
  set(commit unknown)
  set(time 0)
  set(modified 0)
  set(exported)
  if(EXISTS "${tree}/cmake/exported_commit")
    file(STRINGS "${tree}/cmake/exported_commit" exported REGEX "^[^#]")
  endif()
  if(exported MATCHES "^([0-9a-f]+) ([0-9]+)$")
    set(commit ${CMAKE_MATCH_1})
    set(time ${CMAKE_MATCH_2})
  else()
    find_program(PORTCHECK_GIT git)
    if(PORTCHECK_GIT)
      # Only a checkout of this tree itself counts, not one it lies inside.
      execute_process(COMMAND "${PORTCHECK_GIT}" rev-parse --show-toplevel
        WORKING_DIRECTORY "${tree}" OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE status ERROR_QUIET)
      file(REAL_PATH "${tree}" tree_path)
      if(status EQUAL 0)
        file(REAL_PATH "${top}" top)
      endif()
      if(status EQUAL 0 AND top STREQUAL tree_path)
        execute_process(COMMAND "${PORTCHECK_GIT}" log -1 --format=%H\ %ct
          WORKING_DIRECTORY "${tree}" OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE
          RESULT_VARIABLE status ERROR_QUIET)
        if(status EQUAL 0 AND head MATCHES "^([0-9a-f]+) ([0-9]+)$")
          set(commit ${CMAKE_MATCH_1})
          set(time ${CMAKE_MATCH_2})
          # --no-optional-locks: a build must not take the index lock from
          # a git command the developer is running.
          execute_process(COMMAND "${PORTCHECK_GIT}" --no-optional-locks status --porcelain
            WORKING_DIRECTORY "${tree}" OUTPUT_VARIABLE changes RESULT_VARIABLE status
            ERROR_QUIET)
          if(NOT status EQUAL 0 OR NOT changes STREQUAL "")
            set(modified 1)
          endif()
        endif()
      endif()
    endif()
  endif()
  set(${commit_var} ${commit} PARENT_SCOPE)
  set(${time_var} ${time} PARENT_SCOPE)
  set(${modified_var} ${modified} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  portcheck_source_identity("${SOURCE_DIR}" commit time modified)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${commit} ${time} ${modified}")
endif()
