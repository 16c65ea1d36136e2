// The name, version and commit every build of portcheck carries, for example
// "portcheck version 1.1.0 (commit 0123456789ab)", or "(commit
// 0123456789ab, modified)" when the tree built had uncommitted changes. The
// command line has no --version (every argument after the fourth number is
// a program name), so this is how a copy is identified:
// `strings portcheck | grep '^portcheck version '`. build_identity.h is
// written at every build (cmake/build_identity.cmake).
//
// Nothing reads it at run time. "used" keeps the compiler from dropping it
// and the link names it with --require-defined (cmake/build_identity.cmake),
// which keeps it through --gc-sections; strip leaves data alone.
#include "build_identity.h"

#if defined(__GNUC__)
extern "C" __attribute__((used)) const char portcheck_version[] =
#else
extern "C" const char portcheck_version[] =
#endif
    "portcheck version " PORTCHECK_VERSION_TEXT;
