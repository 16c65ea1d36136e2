#!/usr/bin/env bash
# Builds the release packages into dist/:
#
#   portcheck_<version>_<arch>.deb            the Linux tool, its man page and documentation
#   portcheck-<version>-x86_64-linux.tar.gz   the same tool linked statically, for any
#                                             x86_64 Linux: Debian's glibc is inside, so it
#                                             runs on systems older than the build machine
#   portcheck-<version>-1.x86_64.rpm          the tarball's binary, man page and documents,
#                                             for RHEL, SLES, Amazon Linux
#   portcheck-<version>-win64.zip             portcheck.exe
#   SHA256SUMS                                the checksums of all four
#
# Each package carries the documents (README.md, LICENSE, CONTRIBUTING.md,
# docs/, bench/README.md and the examples) in the same folders as the source
# tree, so that every link between them works where the package is unpacked
# or installed; the tarball has the man page as docs/portcheck.1.
#
# The version is the one project() sets in CMakeLists.txt.
#
# The .deb holds what `cmake --install` puts under /usr, from a release build
# made with Debian's build flags (dpkg-buildflags, hardening on), laid out as
# a Debian packager would: the binary stripped, the man page and the longer
# documents compressed, the license as the copyright file, a changelog, and
# the dependencies that dpkg-shlibdeps finds in the binary. The zip takes
# build-windows/portcheck.exe, building it first if it is missing or out of
# date; `scripts/test_all.sh windows package` tests that very exe under Wine
# and then checks that the zip holds it. The tarball's binary is a release
# build with the same flags as the .deb's and `-static`, in build-static/.
#
# Every byte of them is decided by the commit: dates are the commit's
# (SOURCE_DATE_EPOCH), and so is the exe's PE time stamp
# (cmake/pe_timestamp.cmake); every binary names the commit. An export made
# with `git archive` carries the commit and its time (cmake/exported_commit),
# so it gives the same files as a checkout; tests/package/reproducible_test.sh
# builds them again in another clone and in an export and compares.
#
# A tree with uncommitted changes (cmake/source_identity.cmake says which)
# would give files that name a commit but hold other sources: the script
# refuses it, unless run as `scripts/package.sh --allow-uncommitted`; then
# every binary says ", modified" after the commit.
#
# Needs cmake, g++, dpkg-dev, rpm (rpmbuild), the mingw-w64 cross compiler
# (the windows preset) and python3. Set PORTCHECK_MAINTAINER to name the package's
# maintainer ("name <address>").
set -euo pipefail
cd "$(dirname "$0")/.."
umask 022

die() {
  echo "package: $*" >&2
  exit 1
}

allow_uncommitted=
case "${1:-}" in
  --allow-uncommitted) allow_uncommitted=1 ;;
  "") ;;
  *) die "usage: scripts/package.sh [--allow-uncommitted]" ;;
esac

version=$(python3 -c 'import re, sys
text = open("CMakeLists.txt").read()
print(re.search(r"project\(portcheck\b[^)]*?\bVERSION\s+([0-9.]+)", text).group(1))') ||
  die "no version in CMakeLists.txt"
description=$(python3 -c 'import re
text = open("CMakeLists.txt").read()
print(re.search(r"project\(portcheck\b[^)]*?\bDESCRIPTION\s+\"([^\"]*)\"", text).group(1))')
maintainer=${PORTCHECK_MAINTAINER:-"the portcheck authors <portcheck@example.org>"}
for tool in cmake dpkg-buildflags dpkg-shlibdeps dpkg-deb rpmbuild python3; do
  command -v "$tool" >/dev/null || die "$tool not found (Debian packages cmake dpkg-dev rpm python3)"
done

# The commit this tree holds. Every date in the packages is that commit's,
# so that the same commit gives the same packages.
read -r commit commit_time modified < <(cmake -DSOURCE_DIR="$PWD" -P cmake/source_identity.cmake) ||
  die "cmake/source_identity.cmake failed"
[ "$commit" != unknown ] ||
  die "cannot tell which commit this tree is (neither a git checkout nor an export made by git archive)"
if [ "$modified" = 1 ] && [ -z "$allow_uncommitted" ]; then
  git status --short >&2
  die "the tree has uncommitted changes (above): release files would name commit ${commit:0:12}" \
    "but hold other sources. Commit them, or make files marked as modified with --allow-uncommitted."
fi
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$commit_time}
export SOURCE_DATE_EPOCH

dist=dist
rm -rf "$dist"
mkdir -p "$dist"

# ---- the .deb
arch=$(dpkg --print-architecture)
deb="$dist/portcheck_${version}_${arch}.deb"
build=build-package
work="$build/deb"   # debian/control for dpkg-shlibdeps; the package's tree in debian/portcheck
root="$work/debian/portcheck"
doc="$root/usr/share/doc/portcheck"

changes=
[ "$modified" = 0 ] || changes=" with uncommitted changes"
echo "=== package: portcheck $version ($arch), commit $commit$changes, in $build/"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake --preset release -B "$build" -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$build" --config Release >/dev/null
rm -rf "$work"
DESTDIR="$PWD/$root" cmake --install "$build" --config Release >/dev/null

strip --remove-section=.comment --remove-section=.note --strip-unneeded "$root/usr/bin/portcheck"
gzip -9n "$root/usr/share/man/man1/portcheck.1"

# The license becomes the copyright file, in Debian's machine-readable
# format (Debian calls the MIT license "Expat").
[ -f "$doc/LICENSE" ] || die "cmake --install put no LICENSE in $doc"
{
  echo "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
  echo "Upstream-Name: portcheck"
  echo
  echo "Files: *"
  echo "Copyright: $(sed -n 's/^Copyright (c) //p' LICENSE | head -1)"
  echo "License: Expat"
  # The license text after its Copyright line, one space in, blank lines as " .".
  sed -n '/^Copyright /,$p' LICENSE | tail -n +2 | sed '/./,$!d' |
    sed -e 's/^$/./' -e 's/^/ /'
} >"$doc/copyright"
# The README links to LICENSE: it stays, as a link to the copyright file.
ln -sf copyright "$doc/LICENSE"

# A native package's changelog, in Debian's format.
{
  echo "portcheck ($version) unstable; urgency=medium"
  echo
  echo "  * Release $version."
  echo
  echo " -- $maintainer  $(date -u -R -d "@$SOURCE_DATE_EPOCH")"
} | gzip -9n >"$doc/changelog.gz"

# The documents stay uncompressed, unlike what dh_compress would do with
# those over 4 KB: compressed, the links between them would lead nowhere.

find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f -exec chmod 0644 {} +
chmod 0755 "$root/usr/bin/portcheck"
find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

# The dependencies the binary really has.
mkdir -p "$root/DEBIAN"
printf 'Source: portcheck\n\nPackage: portcheck\nArchitecture: any\n' >"$work/debian/control"
depends=$(cd "$work" && dpkg-shlibdeps -O -edebian/portcheck/usr/bin/portcheck |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || die "dpkg-shlibdeps found no dependencies"

(cd "$root" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
installed_size=$(du -k -s --apparent-size --exclude=DEBIAN "$root" | cut -f1)
cat >"$root/DEBIAN/control" <<EOF
Package: portcheck
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $installed_size
Depends: $depends
Section: net
Priority: optional
Description: $description
 An installer runs portcheck before it installs a network service of which
 several instances run side by side. Given the base ports of the service's
 three kinds of port (zel+, its own protocol; HTTP; HTTPS), the number of
 instances and the executable names of the programs allowed to hold them,
 it answers with its exit status whether the three port blocks overlap, and
 whether any IPv4 TCP endpoint in a block is owned by a program outside the
 allowed list.
EOF
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
touch -d "@$SOURCE_DATE_EPOCH" "$root/DEBIAN" "$root/DEBIAN/"*
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"

# ---- the documents every package carries, by their path in the source tree:
# what git tracks (a build of an example in its folder stays out), or
# everything in those folders outside a git checkout.
documents() {
  local listed
  if listed=$(git ls-files -- README.md LICENSE CONTRIBUTING.md bench/README.md 'docs/*.md' \
                docs/portcheck.1 examples 2>/dev/null) && [ -n "$listed" ]; then
    echo "$listed"
  else
    printf '%s\n' README.md LICENSE CONTRIBUTING.md bench/README.md docs/portcheck.1 docs/*.md
    find examples -type f
  fi | LC_ALL=C sort -u
}
mapfile -t docs < <(documents)

# ---- the static tarball
tarball="$dist/portcheck-${version}-x86_64-linux.tar.gz"
static_build=build-static
tree="$static_build/portcheck-${version}-x86_64-linux"
cmake --preset release -B "$static_build" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS) -static" >/dev/null
cmake --build "$static_build" --config Release >/dev/null
rm -rf "$tree"
mkdir -p "$tree"
strip --remove-section=.comment --remove-section=.note --strip-unneeded \
  -o "$tree/portcheck" "$static_build/portcheck"
file "$tree/portcheck" | grep -q 'statically linked' || die "$tree/portcheck is not static"
for path in "${docs[@]}"; do
  install -D -m 0644 "$path" "$tree/$path"
done
chmod 0755 "$tree/portcheck"
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
  -C "$static_build" -cf - "$(basename "$tree")" | gzip -9n >"$tarball"
echo "$tarball"

# ---- the RPM, for the RPM-based systems (RHEL, SLES, Amazon Linux): the
# tarball's static binary, its man page and the documents, laid out as in
# the .deb, so that removing it takes away every file it brought. The build
# host and every time in it are fixed (SOURCE_DATE_EPOCH), the payload is xz
# (which rpm 4.11 and later read) and rpmbuild's own post-install steps
# (strip, compress, build-id links) are off: the files are the tarball's.
rpm_release=1
rpm="$dist/portcheck-${version}-${rpm_release}.x86_64.rpm"
rpm_work="$build/rpm"
rm -rf "$rpm_work"
mkdir -p "$rpm_work"
mapfile -t rpm_docs < <(printf '%s\n' "${docs[@]}" | grep -vx docs/portcheck.1)
# Every folder under the documentation folder is the package's own.
rpm_folders=$(printf '%s\n' "${rpm_docs[@]}" | grep / | sed 's|/[^/]*$||' |
  awk -F/ '{ path = $1; print path; for (i = 2; i <= NF; i++) { path = path "/" $i; print path } }' |
  LC_ALL=C sort -u)
summary="$(tr '[:lower:]' '[:upper:]' <<<"${description:0:1}")${description:1}"
{
  cat <<SPEC
Name: portcheck
Version: $version
Release: $rpm_release
Summary: $summary
License: MIT
Group: Applications/System
Packager: $maintainer
BuildArch: x86_64

%global debug_package %{nil}
%global __os_install_post %{nil}
%global _build_id_links none

%description
$(dpkg-deb -f "$deb" Description | tail -n +2 | sed 's/^ //')

%install
install -D -m 0755 "$PWD/$tree/portcheck" %{buildroot}%{_bindir}/portcheck
install -D -m 0644 "$PWD/$tree/docs/portcheck.1" %{buildroot}%{_mandir}/man1/portcheck.1
gzip -9n %{buildroot}%{_mandir}/man1/portcheck.1
SPEC
  for path in "${rpm_docs[@]}"; do
    echo "install -D -m 0644 \"$PWD/$tree/$path\" %{buildroot}%{_docdir}/portcheck/$path"
  done
  printf '\n%%files\n%%{_bindir}/portcheck\n%%{_mandir}/man1/portcheck.1.gz\n'
  echo "%dir %{_docdir}/portcheck"
  [ -z "$rpm_folders" ] || sed 's|^|%dir %{_docdir}/portcheck/|' <<<"$rpm_folders"
  for path in "${rpm_docs[@]}"; do
    if [ "$path" = LICENSE ]; then echo "%license %{_docdir}/portcheck/$path"
    else echo "%doc %{_docdir}/portcheck/$path"; fi
  done
  printf '\n%%changelog\n* %s %s - %s-%s\n- Release %s.\n' \
    "$(LC_ALL=C date -u -d "@$SOURCE_DATE_EPOCH" '+%a %b %d %Y')" "$maintainer" "$version" \
    "$rpm_release" "$version"
} >"$rpm_work/portcheck.spec"
rpmbuild -bb --target x86_64-linux \
  --define "_topdir $PWD/$rpm_work" \
  --define "_buildhost portcheck" \
  --define "use_source_date_epoch_as_buildtime 1" \
  --define "clamp_mtime_to_source_date_epoch 1" \
  --define "_binary_payload w9.xzdio" \
  "$rpm_work/portcheck.spec" >"$rpm_work/rpmbuild.log" 2>&1 ||
  { cat "$rpm_work/rpmbuild.log" >&2; die "rpmbuild failed"; }
cp "$rpm_work/RPMS/x86_64/$(basename "$rpm")" "$rpm"
echo "$rpm"

# ---- the zip
zip="$dist/portcheck-${version}-win64.zip"
exe=build-windows/portcheck.exe
cmake --preset windows >/dev/null && cmake --build --preset windows --target portcheck >/dev/null ||
  die "the Windows build failed"
python3 - "$zip" "portcheck-${version}-win64" "$exe" "${docs[@]}" <<'EOF'
import os
import sys
import time
import zipfile

# One folder with the exe at its top and the documents under their source
# tree paths, every entry dated by SOURCE_DATE_EPOCH.
zip_path, folder, exe, *documents = sys.argv[1:]
stamp = time.gmtime(max(int(os.environ["SOURCE_DATE_EPOCH"]), 315532800))[:6]
with zipfile.ZipFile(zip_path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
    for path, name in [(exe, os.path.basename(exe))] + [(d, d) for d in documents]:
        entry = zipfile.ZipInfo("%s/%s" % (folder, name), stamp)
        entry.compress_type = zipfile.ZIP_DEFLATED
        entry.create_system = 3
        entry.external_attr = (0o100755 if path.endswith(".exe") else 0o100644) << 16
        with open(path, "rb") as source:
            archive.writestr(entry, source.read())
EOF
echo "$zip"

(cd "$dist" && sha256sum "$(basename "$deb")" "$(basename "$rpm")" "$(basename "$tarball")" \
  "$(basename "$zip")" >SHA256SUMS)
echo "$dist/SHA256SUMS"
