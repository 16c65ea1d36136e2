#!/usr/bin/env bash
# Checks what scripts/package.sh put in dist/, and the install rules, on this
# machine. Run by `scripts/test_all.sh package` after the windows leg (which
# records the exe it tested) and a release build in build-release/.
#
#   - SHA256SUMS holds for the three packages;
#   - the man page is clean under mandoc's lint (nothing at warning level or
#     above); lintian finds no error in the .deb (its whole output is shown);
#   - the .deb: its version is the project's, its dependencies cover every
#     library the binary needs; it installs with dpkg -i, portcheck is then on
#     PATH and answers (usage; a check that names the owner of a loopback
#     listener, and passes it once allowed), man finds its page, and dpkg -r
#     removes every file and folder it brought;
#   - the tarball: one folder with a static portcheck and the documents, the
#     binary answering in an empty root that has only /proc, and the
#     end-to-end and reliability suites of the default build (build/) passing
#     against it;
#   - the zip: one folder with portcheck.exe and the documents, the exe byte
#     for byte the one the windows leg ran under Wine, its version resource
#     carrying the .deb's version and the commit;
#   - every binary (the .deb's, the tarball's, the exe, a build with
#     --gc-sections and LTO) names the version and this tree's commit;
#   - the Ansible example run against the installed .deb
#     (tests/package/ansible_test.py);
#   - in the installed .deb, the unpacked tarball and the unpacked zip, every
#     link between the documents resolves (tests/package/check_links.py);
#   - cmake --install of the release build puts the tool, the man page and
#     every document where they belong.
#
# Needs root (dpkg -i), and portcheck not installed from a package already.
# Every check is made; exits 1 if any failed.
set -u
cd "$(dirname "$0")/../.."

failures=0
ok() { echo "ok   $*"; }
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}
check() {  # check DESCRIPTION COMMAND...: passes when the command succeeds
  local what=$1
  shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}

version=$(python3 -c 'import re
print(re.search(r"project\(portcheck\b[^)]*?\bVERSION\s+([0-9.]+)", open("CMakeLists.txt").read()).group(1))')
arch=$(dpkg --print-architecture)
deb="dist/portcheck_${version}_${arch}.deb"
zip="dist/portcheck-${version}-win64.zip"
tarball="dist/portcheck-${version}-x86_64-linux.tar.gz"
rpm="dist/portcheck-${version}-1.x86_64.rpm"
exe=build-windows/portcheck.exe
echo "package test: portcheck $version"

for file in "$deb" "$rpm" "$tarball" "$zip" dist/SHA256SUMS; do
  [ -f "$file" ] || { echo "FAIL $file missing: run scripts/package.sh first"; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "FAIL dpkg -i needs root"; exit 1; }
if dpkg-query -W -f='${Status}' portcheck 2>/dev/null | grep -q 'ok installed'; then
  echo "FAIL a portcheck package is installed already (dpkg -r portcheck first)"
  exit 1
fi

work=$(mktemp -d /tmp/portcheck-package-XXXXXX)
listener=
installed=
cleanup() {
  [ -z "$listener" ] || { kill "$listener" 2>/dev/null; wait "$listener" 2>/dev/null; }
  [ -z "$installed" ] || dpkg -r portcheck >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# dpkg gives up at once when another dpkg or apt holds its lock; wait for
# it, for up to a minute.
dpkg_locked() {
  local i output
  for ((i = 0; i < 30; i++)); do
    if output=$(dpkg "$@" 2>&1); then
      return 0
    fi
    grep -q 'lock' <<<"$output" || { echo "$output"; return 1; }
    sleep 2
  done
  echo "$output"
  return 1
}

# Three loopback listeners on ports the kernel hands out, held by a python3
# process for two minutes: blocks of one port each, the HTTP block on the
# lowest port so that it comes first in the table's order. Sets http, zel,
# https and owner (the holder's executable name).
hold_three_ports() {
  [ -z "$listener" ] || { kill "$listener" 2>/dev/null; wait "$listener" 2>/dev/null; }
  rm -f "$work/ports"
  python3 -c '
import socket, time
held = []
for _ in range(3):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    held.append(listener)
print(*sorted(s.getsockname()[1] for s in held), flush=True)
time.sleep(120)' >"$work/ports" &
  listener=$!
  for ((i = 0; i < 200; i++)); do
    [ -s "$work/ports" ] && break
    sleep 0.05
  done
  http= zel= https=
  read -r http zel https <"$work/ports"
  owner=$(basename "$(readlink "/proc/$listener/exe")")
}

# Each binary names itself, its version and the commit in one string,
# "portcheck version X (commit C)", with ", modified" after C when the tree
# had uncommitted changes: the project's version and this tree's commit.
read -r commit _ modified < <(cmake -DSOURCE_DIR="$PWD" -P cmake/source_identity.cmake)
identity="portcheck version $version (commit ${commit:0:12}$([ "$modified" = 0 ] || echo ', modified'))"
#   check_version_string WHAT FILE
check_version_string() {
  local found
  found=$(grep -a -o 'portcheck version [^)]*)' "$2" | sort -u | tr '\n' ' ')
  check "$1 carries '$identity' (${found:-nothing})" test "$found" = "$identity "
}

# Every relative link of the Markdown documents under FOLDER leads to a
# file (and heading) there.
#   check_links WHAT FOLDER
check_links() {
  if python3 tests/package/check_links.py "$2" >"$work/links.log" 2>&1; then
    ok "every link between the documents resolves in $1"
  else
    cat "$work/links.log"
    fail "every link between the documents resolves in $1"
  fi
}

# The documents every package carries, by their path in the source tree.
documents=$(git ls-files -- README.md LICENSE CONTRIBUTING.md bench/README.md 'docs/*.md' \
  docs/portcheck.1 examples | LC_ALL=C sort)
# Those an installer author needs beside the exe.
required_documents="README.md LICENSE docs/installers.md docs/windows.md
examples/nsis/README.md examples/nsis/example-setup.nsi"

# ---- checksums, man page, lintian
check "sha256sum -c SHA256SUMS" bash -c 'cd dist && sha256sum --quiet -c SHA256SUMS'
check "SHA256SUMS names exactly the four packages" test \
  "$(cut -d' ' -f3 dist/SHA256SUMS | sort | tr '\n' ' ')" = \
  "$(printf '%s\n' "$(basename "$zip")" "$(basename "$deb")" "$(basename "$rpm")" \
       "$(basename "$tarball")" | sort | tr '\n' ' ')"

lint=$(mandoc -T lint -W warning docs/portcheck.1 2>&1)
check "mandoc -T lint -W warning docs/portcheck.1: nothing${lint:+ (}${lint}${lint:+)}" \
  test -z "$lint"

echo "     lintian --display-info --pedantic $deb:"
(cd /tmp && lintian --display-info --pedantic "$OLDPWD/$deb") >"$work/lintian.log" 2>&1
lintian_status=$?
# lintian's remark about root, which dpkg -i needs here, is not about the package.
grep -v '^running with root privileges is not recommended!$' "$work/lintian.log" |
  sed 's/^/       /' >"$work/lintian.tags"
if [ -s "$work/lintian.tags" ]; then cat "$work/lintian.tags"; else echo "       (no tags)"; fi
check "lintian: no errors (exit status $lintian_status)" \
  test "$lintian_status" -eq 0 -a -z "$(grep '^ *E: ' "$work/lintian.tags")"

# ---- the .deb's fields and contents
deb_version=$(dpkg-deb -f "$deb" Version)
check "deb version $deb_version is the project's $version" test "$deb_version" = "$version"
contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed -e 's|^\./|/|' -e 's|/$||' -e '/^$/d' | sort)
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | sort)
check "deb holds /usr/bin/portcheck, its man page, copyright and changelog" bash -c '
  for f in /usr/bin/portcheck /usr/share/man/man1/portcheck.1.gz \
           /usr/share/doc/portcheck/copyright /usr/share/doc/portcheck/changelog.gz; do
    grep -qx "$f" <<<"$1" || { echo "     missing: $f"; exit 1; }
  done' - "$files"
dpkg-deb -x "$deb" "$work/deb"
check_version_string "the .deb's /usr/bin/portcheck" "$work/deb/usr/bin/portcheck"
check "deb's man page is marked portcheck $version" \
  grep -q "^\.TH .*\"portcheck $version\"" <(zcat "$work/deb/usr/share/man/man1/portcheck.1.gz")

# Every library the binary needs, mapped to its package, is a dependency.
depends=$(dpkg-deb -f "$deb" Depends)
echo "     Depends: $depends"
missing=()
while read -r library; do
  path=$(ldd "$work/deb/usr/bin/portcheck" | awk -v lib="$library" '$1 == lib {print $3}')
  owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(realpath "$path")" 2>/dev/null)
  package=${owner%%:*}
  [ -n "$package" ] && grep -qE "(^|, )$package( |,|$)" <<<"$depends" ||
    missing+=("$library (${package:-no package})")
done < <(objdump -p "$work/deb/usr/bin/portcheck" | awk '$1 == "NEEDED" {print $2}')
check "Depends covers the binary's libraries${missing[*]:+, not: ${missing[*]}}" \
  test ${#missing[@]} -eq 0 -a -n "$depends"

# ---- install, use, remove
existed=()
while read -r path; do
  [ -e "$path" ] && existed+=("$path")
done <<<"$contents"
clash=$(for path in $files; do [ -e "$path" ] && echo "$path"; done)
check "no file of the package is on the machine before it is installed${clash:+: }${clash}" \
  test -z "$clash"

if dpkg_locked -i "$deb" >"$work/dpkg-i.log"; then
  installed=1
  ok "dpkg -i $deb"
else
  cat "$work/dpkg-i.log"
  fail "dpkg -i $deb"
fi

if [ -n "$installed" ]; then
  check "dpkg -L lists what the .deb holds" test \
    "$(dpkg -L portcheck | grep -vx '/\.' | sort)" = "$contents"
  found=$(type -P portcheck)
  check "portcheck on PATH is /usr/bin/portcheck (${found:-none})" test "$found" = /usr/bin/portcheck

  usage=$(cd / && portcheck 2>"$work/stderr")
  status=$?
  check "portcheck with no arguments: the usage text, exit status 255 ($status)" test $status -eq 255 -a \
    "$(head -1 <<<"$usage")" = "Usage: portcheck zel+Port httpPort httpsPort numberOfInstances allowedProgram1 allowedProgram2 ..."

  hold_three_ports
  if [ -n "${https:-}" ] && [ -n "$owner" ]; then
    answer=$(portcheck "$zel" "$http" "$https" 1 not-"$owner" 2>>"$work/stderr")
    status=$?
    check "the listener's port $http is refused with 20, naming '$owner' ($status)" \
      test $status -eq 20 -a "$answer" = \
      "Port $http blocked by application '$owner'. Cannot install.
Result: 20"
    answer=$(portcheck "$zel" "$http" "$https" 1 nginx "$owner" 2>>"$work/stderr")
    status=$?
    check "with '$owner' allowed the blocks are free: Result: 0 ($status)" \
      test $status -eq 0 -a "$answer" = "Result: 0"
  else
    fail "the loopback listeners did not start"
  fi
  check "nothing on standard error" test ! -s "$work/stderr"

  page=$(man -w portcheck 2>&1)
  check "man -w portcheck finds $page" test "$page" = /usr/share/man/man1/portcheck.1.gz
  check "man portcheck shows the exit status table" \
    bash -c 'MANWIDTH=80 man -P cat portcheck 2>/dev/null | col -bx |
      grep -Eq "^ *65535 +the +TCP +endpoint +table"'
  check_links "the installed /usr/share/doc/portcheck" /usr/share/doc/portcheck

  # The Ansible example against the installed portcheck.
  if python3 tests/package/ansible_test.py /usr/bin/portcheck >"$work/ansible.log" 2>&1; then
    sed 's/^/     /' "$work/ansible.log"
    ok "the Ansible example (examples/ansible) passes, fails and asks again as it should"
  else
    sed 's/^/     /' "$work/ansible.log"
    fail "the Ansible example (examples/ansible) passes, fails and asks again as it should"
  fi

  if dpkg_locked -r portcheck >"$work/dpkg-r.log"; then
    installed=
    ok "dpkg -r portcheck"
  else
    cat "$work/dpkg-r.log"
    fail "dpkg -r portcheck"
  fi
  left=$(while read -r path; do
    [ -e "$path" ] || continue
    printf '%s\n' "${existed[@]}" | grep -qx "$path" || echo "$path"
  done <<<"$contents")
  check "dpkg -r removed every file and folder the package brought${left:+, not: }${left}" \
    test -z "$left"
  check "portcheck is no longer installed" \
    bash -c '! dpkg-query -W -f="\${Status}" portcheck 2>/dev/null | grep -q "ok installed"'
fi

# ---- the static tarball
tar_folder="portcheck-${version}-x86_64-linux"
echo "     tar tzvf $tarball:"
tar tzvf "$tarball" | sed 's/^/       /'
mkdir -p "$work/tar"
tar xzf "$tarball" -C "$work/tar"
static="$work/tar/$tar_folder/portcheck"
tar_names=$(tar tzf "$tarball" | grep -v '/$' | LC_ALL=C sort)
check "tarball holds $tar_folder/ with portcheck and every document" test "$tar_names" = \
  "$( (echo "$tar_folder/portcheck"; sed "s|^|$tar_folder/|" <<<"$documents") | LC_ALL=C sort)"
differ=$(while read -r path; do
  cmp -s "$path" "$work/tar/$tar_folder/$path" || echo "$path"
done <<<"$documents")
check "tarball's documents (the man page as docs/portcheck.1) are the project's${differ:+, not: }${differ}" \
  test -z "$differ"
description=$(file -b "$static")
echo "     file portcheck: $description"
check "tarball's portcheck is a static x86-64 executable, no interpreter, no library" bash -c '
  grep -q "ELF 64-bit LSB executable, x86-64" <<<"$1" && grep -q "statically linked" <<<"$1" &&
    ! readelf -l "$2" | grep -q INTERP && ! objdump -p "$2" | grep -q NEEDED' - "$description" "$static"
check_links "the unpacked tarball" "$work/tar/$tar_folder"
check_version_string "the tarball's portcheck" "$static"

# The static binary as a container runs it: alone in an empty root with its
# own /proc mounted, in a mount namespace of its own and in whichever other
# namespaces unshare's options give it, against listeners held outside.
root="$work/chroot"
mkdir -p "$root/proc"
cp "$static" "$root/portcheck"
in_container() {  # in_container "UNSHARE OPTIONS" ARGUMENTS...
  local namespaces=$1
  shift
  # shellcheck disable=SC2086
  unshare --mount --propagation private $namespaces -- sh -c \
    'mount -t proc proc "$0/proc" && exec chroot "$0" /portcheck "$@"' "$root" "$@" 2>>"$work/stderr"
}
hold_three_ports
if [ -n "${https:-}" ] && [ -n "$owner" ]; then
  echo "     the empty root: $(cd "$root" && find . | sort | tr '\n' ' ')"
  # A name is printed in quotes; <unknown>, which no file is named, is not.
  blocked_by() { printf 'Port %s blocked by application %s. Cannot install.\nResult: 20' "$http" "$1"; }
  # what the container shares with the host | unshare's options | allowed | exit | output
  container_cases=(
    "the host's network and pids (the recipe)||not-$owner|20|$(blocked_by "'$owner'")"
    "the host's network and pids (the recipe)||$owner|0|Result: 0"
    "nothing: a network of its own|--net|not-$owner|0|Result: 0"
    "the host's network, pids of its own|--pid --fork|$owner|20|$(blocked_by '<unknown>')"
  )
  for case in "${container_cases[@]}"; do
    IFS='|' read -r shares namespaces allowed expected_status _ <<<"$case"
    expected=${case##*|}  # the output, which has a line break
    answer=$(in_container "$namespaces" "$zel" "$http" "$https" 1 "$allowed")
    status=$?
    printf '     unshare --mount %s chroot %s /portcheck %s %s %s 1 %s (exit %d): %s\n' \
      "$namespaces" "$root" "$zel" "$http" "$https" "$allowed" $status "$(tr '\n' ' ' <<<"$answer")"
    check "in the empty root sharing $shares, allowing '$allowed': exit $expected_status ($status)" \
      test $status -eq "$expected_status" -a "$answer" = "$expected"
  done
  check "the empty root holds only /portcheck and /proc afterwards" test \
    "$(cd "$root" && find . | sort | tr '\n' ' ')" = ". ./portcheck ./proc "
  check "nothing on standard error in the empty root" test ! -s "$work/stderr"
else
  fail "the loopback listeners did not start"
fi
kill "$listener" 2>/dev/null
wait "$listener" 2>/dev/null
listener=

# The end-to-end and reliability suites of the default build, run against
# the tarball's binary in place of the one they were built with.
for suite in e2e_tests reliability_tests; do
  if [ -x "build/tests/$suite" ]; then
    PORTCHECK_BINARY="$static" "build/tests/$suite" >"$work/$suite.log" 2>&1
    status=$?
    summary=$(grep -E '^\[  (PASSED|FAILED)  \]|tests? from .* ran' "$work/$suite.log" | tr -s ' ' | tr '\n' ' ')
    [ $status -eq 0 ] || grep -E '^\[  FAILED  \]|Failure|Expected|Which is' "$work/$suite.log" | head -20
    check "$suite against the tarball's static binary: $summary" test $status -eq 0
  else
    fail "no build/tests/$suite: cmake --build --preset default first"
  fi
done

# ---- the RPM: rpmlint, its fields and files; installed with rpm --root
# into an empty root (its own database in /var/lib/rpm there), verified,
# run there as the chroot above runs the tarball's binary, removed.
echo "     rpmlint -c tests/package/rpmlint.toml $rpm:"
rpmlint -c tests/package/rpmlint.toml "$rpm" >"$work/rpmlint.log" 2>&1
rpmlint_status=$?
sed -n 's/^/       /; /: [EW]: \|checked;/p' "$work/rpmlint.log"
check "rpmlint: no error, no warning (exit status $rpmlint_status)" test "$rpmlint_status" -eq 0 -a \
  -n "$(grep -F ' 0 errors, 0 warnings' "$work/rpmlint.log")"
rpm_query() { rpm -qp --nosignature "$@" "$rpm" 2>/dev/null; }
check "rpm version $(rpm_query --qf '%{VERSION}-%{RELEASE}.%{ARCH}') is the project's $version" \
  test "$(rpm_query --qf '%{NAME} %{VERSION} %{ARCH}')" = "portcheck $version x86_64"
rpm_requires=$(rpm_query -R | grep -v '^rpmlib(' | tr '\n' ' ')
check "the RPM requires nothing of the system${rpm_requires:+: }$rpm_requires" test -z "$rpm_requires"
rpm_contents=$(rpm_query -l | LC_ALL=C sort)
check "the RPM holds the tool, its man page and the .deb's documents" test "$rpm_contents" = \
  "$( (printf '%s\n' /usr/bin/portcheck /usr/share/man/man1/portcheck.1.gz /usr/share/doc/portcheck
       grep -vx docs/portcheck.1 <<<"$documents" | while read -r path; do
         while [ "$path" != . ]; do echo "/usr/share/doc/portcheck/$path"; path=$(dirname "$path"); done
       done) | LC_ALL=C sort -u)"

rpm_root="$work/rpm-root"
mkdir -p "$rpm_root/proc"
in_rpm_root() {
  rpm --root "$rpm_root" --dbpath /var/lib/rpm "$@" 2>&1 |
    grep -v -e '^rpm: RPM should not be used directly' -e '^rpm: However assuming'
  return "${PIPESTATUS[0]}"
}
in_rpm_root --initdb >"$work/rpm.log" &&
  in_rpm_root -i "$rpm" >>"$work/rpm.log"
rpm_status=$?
cat "$work/rpm.log"
check "rpm --root $rpm_root -i $(basename "$rpm") ($rpm_status)" test $rpm_status -eq 0
check "rpm -V: every file as the package has it" in_rpm_root -V portcheck
check "the RPM's portcheck is the tarball's, byte for byte" cmp "$rpm_root/usr/bin/portcheck" "$static"
check "the RPM's man page is portcheck.1, compressed" \
  cmp <(zcat "$rpm_root/usr/share/man/man1/portcheck.1.gz") docs/portcheck.1
check_links "the RPM's /usr/share/doc/portcheck" "$rpm_root/usr/share/doc/portcheck"
hold_three_ports
if [ -n "${https:-}" ] && [ -n "$owner" ]; then
  answer=$(unshare --mount --propagation private -- sh -c \
    'mount -t proc proc "$0/proc" && exec chroot "$0" portcheck "$@"' "$rpm_root" \
    "$zel" "$http" "$https" 1 not-"$owner" 2>&1)
  status=$?
  check "the installed RPM's portcheck on the root's PATH refuses $http with 20, naming '$owner' ($status)" \
    test $status -eq 20 -a "$answer" = "Port $http blocked by application '$owner'. Cannot install.
Result: 20"
else
  fail "the loopback listeners did not start"
fi
in_rpm_root -e portcheck >"$work/rpm.log"
rpm_status=$?
cat "$work/rpm.log"
check "rpm -e portcheck ($rpm_status)" test $rpm_status -eq 0
left=$(while read -r path; do [ ! -e "$rpm_root$path" ] || echo "$path"; done <<<"$rpm_contents")
check "rpm -e removed every file and folder the RPM brought${left:+, not: }${left}" test -z "$left"

# The version string survives what a packager may do to a binary: section
# garbage collection, --as-needed, link-time optimisation, strip --strip-all.
gc="$work/gc-sections"
if cmake -S . -B "$gc" -G Ninja -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release \
     -DCMAKE_CXX_FLAGS="-ffunction-sections -fdata-sections -flto" \
     -DCMAKE_EXE_LINKER_FLAGS="-flto -Wl,--gc-sections -Wl,--as-needed" >"$gc.log" 2>&1 &&
   cmake --build "$gc" -j2 >>"$gc.log" 2>&1 && strip --strip-all "$gc/portcheck"; then
  check_version_string "a build with --gc-sections, --as-needed and LTO, stripped" "$gc/portcheck"
else
  cat "$gc.log"
  fail "the build with --gc-sections, --as-needed and LTO"
fi

# ---- the zip
names=$(python3 -c 'import sys, zipfile
print("\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))' "$zip" | LC_ALL=C sort)
folder="portcheck-${version}-win64"
check "zip holds $folder/ with portcheck.exe and every document" test "$names" = \
  "$( (echo "$folder/portcheck.exe"; sed "s|^|$folder/|" <<<"$documents") | LC_ALL=C sort)"
for path in $required_documents; do
  grep -qx "$folder/$path" <<<"$names" || fail "zip lacks $path"
done
python3 -c 'import sys, zipfile
zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$zip" "$work/zip"
differ=$(while read -r path; do
  cmp -s "$path" "$work/zip/$folder/$path" || echo "$path"
done <<<"$documents")
check "zip's documents are the project's${differ:+, not: }${differ}" test -z "$differ"
check_links "the unpacked zip" "$work/zip/$folder"
check "zip's portcheck.exe is $exe byte for byte" cmp "$work/zip/$folder/portcheck.exe" "$exe"
if [ -f "$exe.tested" ]; then
  check "zip's portcheck.exe is the exe the windows leg ran under Wine" test \
    "$(sha256sum <"$work/zip/$folder/portcheck.exe" | cut -d' ' -f1)" = "$(cut -d' ' -f1 "$exe.tested")"
else
  fail "no $exe.tested: run scripts/test_all.sh windows first"
fi
if python3 tests/windows/check_pe.py --version "$deb_version" "$work/zip/$folder/portcheck.exe" \
     >"$work/check_pe.log"; then
  ok "zip's exe: every PE check, its version resource says $deb_version as the .deb does, and the commit"
else
  grep -E '^(FAIL|FAILED)' "$work/check_pe.log"
  fail "zip's exe: PE checks with version $deb_version"
fi

# ---- cmake --install
if [ -f build-release/CMakeCache.txt ]; then
  cmake --install build-release --prefix "$work/prefix" >/dev/null
  tree=$(cd "$work/prefix" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
  expected=$(
    printf '%s\n' bin/portcheck share/man/man1/portcheck.1
    grep -vx docs/portcheck.1 <<<"$documents" | sed 's|^|share/doc/portcheck/|')
  expected=$(LC_ALL=C sort <<<"$expected")
  echo "     cmake --install tree:"
  sed 's/^/       /' <<<"$tree"
  check "cmake --install puts exactly the tool, the man page and every document" \
    test "$tree" = "$expected"
else
  fail "no build-release/: cmake --preset release && cmake --build --preset release first"
fi

if [ $failures -ne 0 ]; then
  echo "package test: $failures check(s) FAILED"
  exit 1
fi
echo "package test: all checks passed"
