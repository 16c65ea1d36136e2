# The Windows build: the same core and entry point against the system's own
# IP Helper, Tool Help, heap and Winsock calls, plus the exe's resources
# (manifest and version information). Its test programs are defined in
# tests/windows/.
enable_language(RC)

# GetTcpTable2 and GetTcp6Table2 are declared only for Vista and later.
# UNICODE stays undefined: the scan's Tool Help names are mapped onto the
# 16-bit calls by src/platform.h, and nothing else may switch.
target_compile_definitions(portcheck_core PUBLIC _WIN32_WINNT=0x0600 WIN32_LEAN_AND_MEAN)
target_link_libraries(portcheck_core PUBLIC iphlpapi ws2_32)

# The Windows layer (src/windows/): the process list with names in UTF-8,
# and the entry point that takes the 16-bit command line (wmain, hence
# -municode).
target_sources(portcheck_core PRIVATE src/windows/process_list.cc src/windows/utf8.cc)
target_include_directories(portcheck_core PUBLIC src/windows)
target_sources(portcheck PRIVATE src/windows/main.cc src/windows/console_output.cc)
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
