# The Windows adapter: what src/platform.h asks, answered by the system's
# own IP Helper, Tool Help, heap and Winsock calls. The exe itself (entry
# point, console output, resources) is cmake/windows_program.cmake; the
# test programs are defined in tests/windows/.

# GetTcpTable2 and GetTcp6Table2 are declared only for Vista and later.
# UNICODE stays undefined: the adapter's Tool Help names are mapped onto the
# 16-bit calls by src/windows/win_api.h, and nothing else may switch.
add_library(portcheck_platform OBJECT ${portcheck_windows_adapter_sources})
target_compile_definitions(portcheck_platform PUBLIC _WIN32_WINNT=0x0600 WIN32_LEAN_AND_MEAN)
target_include_directories(portcheck_platform PUBLIC src src/windows)
target_link_libraries(portcheck_platform PUBLIC iphlpapi ws2_32
  PRIVATE portcheck_warnings portcheck_no_exceptions)
