# The Windows build: the same core and entry point against the system's own
# IP Helper, Tool Help, heap and Winsock calls, plus the manifest resource.
enable_language(RC)

# GetTcpTable2 is declared only for Vista and later. UNICODE stays undefined
# so that PROCESSENTRY32 and Process32First/Next are the 8-bit versions.
target_compile_definitions(portcheck_core PUBLIC _WIN32_WINNT=0x0600 WIN32_LEAN_AND_MEAN)
target_link_libraries(portcheck_core PUBLIC iphlpapi ws2_32)

# The toolchain's own runtimes (libgcc, libstdc++, winpthread if pulled in)
# go into the exe, so that it imports nothing but system DLLs. A release exe
# carries no symbols.
set(portcheck_windows_link_options
  -static -static-libgcc -static-libstdc++ $<$<CONFIG:Release,MinSizeRel>:-s>)

target_sources(portcheck PRIVATE resources/windows/portcheck.rc)
target_link_libraries(portcheck PRIVATE portcheck_core)
target_link_options(portcheck PRIVATE ${portcheck_windows_link_options})

if(PORTCHECK_TESTS)
  # Run under Windows or Wine by tests/windows/wine_test.py.
  add_executable(find_process_name_test tests/windows/find_process_name_test.cc)
  target_link_libraries(find_process_name_test PRIVATE portcheck_core)
  target_compile_options(find_process_name_test PRIVATE -Wall -Wextra -fno-exceptions -fno-rtti)
  target_link_options(find_process_name_test PRIVATE ${portcheck_windows_link_options})

  # Shows a process's exit code as a Windows parent reads it.
  add_executable(exit_code tests/windows/exit_code.cc)
  target_compile_options(exit_code PRIVATE -Wall -Wextra -fno-exceptions -fno-rtti)
  target_link_options(exit_code PRIVATE ${portcheck_windows_link_options})

  # Compile-time only: the records of the Windows headers have the layout
  # our Linux declarations copy.
  add_library(record_layout_check OBJECT tests/windows/record_layout_check.cc)
  target_link_libraries(record_layout_check PRIVATE portcheck_core)
endif()
