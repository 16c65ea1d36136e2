# Cross build for 64-bit Windows with Debian's mingw-w64 (packages
# g++-mingw-w64-x86-64 and binutils-mingw-w64-x86-64).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PORTCHECK_MINGW_TRIPLE x86_64-w64-mingw32)

# The win32 thread model: its runtime needs no winpthread DLL. The one
# thread the exe starts (the console output's pipe reader) is a plain
# CreateThread, which needs nothing of the C++ thread support. Fall back on whichever compiler the alternatives pick.
find_program(CMAKE_CXX_COMPILER NAMES ${PORTCHECK_MINGW_TRIPLE}-g++-win32 ${PORTCHECK_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${PORTCHECK_MINGW_TRIPLE}-windres REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${PORTCHECK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
