# The Windows exe around the check: the entry point that takes the 16-bit
# command line (wmain, hence -municode), the console output, and the exe's
# resources (manifest and version information). utf16_prefix.cc reads a
# number argument as far as it is valid UTF-16 (it is tested on Linux too).
enable_language(RC)
target_sources(portcheck PRIVATE src/windows/main.cc src/windows/console_output.cc
  src/windows/utf16_prefix.cc)
target_include_directories(portcheck PRIVATE src/windows)
target_link_options(portcheck PRIVATE -municode)

# How our Windows programs are linked. With mingw-w64 the toolchain's own
# runtimes (libgcc, libstdc++, winpthread if pulled in) go into the exe, so
# that it imports nothing but system DLLs, and a release exe carries no
# symbols.
add_library(portcheck_windows_runtime INTERFACE)
if(MINGW)
  target_link_options(portcheck_windows_runtime INTERFACE
    -static -static-libgcc -static-libstdc++ $<$<CONFIG:Release,MinSizeRel>:-s>)
endif()

# The resource script is made from a template, so that the version
# resource carries the project's version, description and copyright line.
# The description starts with a capital letter, as Windows shows them.
string(SUBSTRING "${PROJECT_DESCRIPTION}" 0 1 description_initial)
string(SUBSTRING "${PROJECT_DESCRIPTION}" 1 -1 description_rest)
string(TOUPPER "${description_initial}" description_initial)
set(PORTCHECK_FILE_DESCRIPTION "${description_initial}${description_rest}")
# The company is the copyright holder of LICENSE's Copyright line
# ("Copyright (c) 2026 the portcheck authors": "the portcheck authors").
string(REGEX REPLACE "^Copyright +(\\([cC]\\) +)?[0-9][0-9, -]* +" "" PORTCHECK_COMPANY
  "${PORTCHECK_COPYRIGHT}")
set(PORTCHECK_MANIFEST ${PROJECT_SOURCE_DIR}/resources/windows/portcheck.manifest)
configure_file(resources/windows/portcheck.rc.in portcheck.rc @ONLY)
set_source_files_properties(${PROJECT_BINARY_DIR}/portcheck.rc PROPERTIES
  OBJECT_DEPENDS ${PORTCHECK_MANIFEST})

target_sources(portcheck PRIVATE ${PROJECT_BINARY_DIR}/portcheck.rc)
target_link_libraries(portcheck PRIVATE portcheck_windows_runtime)
