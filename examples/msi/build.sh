#!/bin/sh
# Builds the example MSI package around a portcheck.exe, on Debian with
# mingw-w64 (package g++-mingw-w64-x86-64) and wixl (package wixl):
#
#   examples/msi/build.sh path/to/portcheck.exe [out.msi]
#
# The custom action DLL is cross-built with portcheck.exe inside it, then
# wixl builds the package from example.wxs with the DLL in its Binary table:
# out.msi, or example-service.msi in the folder of portcheck.exe (the build
# folder, never the source tree).
set -eu
[ $# -ge 1 ] && [ $# -le 2 ] || { sed -n '2,10p' "$0"; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
exe=$(realpath "$1")
out=$(realpath -m "${2:-$(dirname "$exe")/example-service.msi}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# windres takes the file the resource script names from its include folder.
cp "$exe" "$work/portcheck.exe"
x86_64-w64-mingw32-windres -I "$work" "$here/portcheck_action.rc" "$work/portcheck_action_rc.o"
x86_64-w64-mingw32-g++ -std=c++17 -O2 -Wall -Wextra -fno-exceptions -fno-rtti -shared -static -s \
  -o "$work/portcheck_action.dll" "$here/portcheck_action.cc" "$work/portcheck_action_rc.o" \
  "$here/portcheck_action.def" -lmsi
cp "$here/example.wxs" "$here/example-service.txt" "$work/"
(cd "$work" && wixl --arch x64 -o "$out" example.wxs)
echo "$out"
