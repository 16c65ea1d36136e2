#!/usr/bin/env bash
# One commit gives the same release files wherever it is built, from a clone
# or from an export. scripts/package.sh runs again in a second clone of this
# tree's commit and in an export of it (git archive: no .git, the commit and
# its time come from cmake/exported_commit), each in a folder elsewhere.
# Every file of their dist/ and their portcheck.exe must be byte for byte the
# same, and the same as this tree's, which the package leg made here (the
# zip's exe in the windows leg). A tree with uncommitted changes makes files
# that say so: then only the clone and the export are compared.
#
# In the clone, before its build: a file git does not know makes
# scripts/package.sh refuse, before it builds anything. After it: a changed
# document makes the rebuilt binary say ", modified". The export's binary
# names the commit although the export has no git.
#
# Run by `scripts/test_all.sh package` after scripts/package.sh; the clone
# and the export build everything again (a few minutes). Commit a change to
# the packaging before running it: the clone and the export hold only what
# is committed.
set -u
cd "$(dirname "$0")/../.."

for file in dist/SHA256SUMS build-windows/portcheck.exe; do
  [ -f "$file" ] || { echo "FAIL $file missing: run scripts/package.sh first"; exit 1; }
done
read -r commit commit_time modified < <(cmake -DSOURCE_DIR="$PWD" -P cmake/source_identity.cmake)
version=$(python3 -c 'import re
print(re.search(r"project\(portcheck\b[^)]*?\bVERSION\s+([0-9.]+)", open("CMakeLists.txt").read()).group(1))')
work=$(mktemp -d /tmp/portcheck-rebuild-XXXXXX)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
clone="$work/clone/portcheck"
export="$work/export/portcheck-$version"
echo "     commit $commit, time $commit_time ($(date -u -d "@$commit_time" '+%F %T UTC'))"

failures=0
ok() { echo "ok   $*"; }
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

# The identifying string of a binary (see src/version.cc).
identity() { grep -a -o 'portcheck version [^)]*)' "$1" | sort -u | tr '\n' ' '; }
expected_identity="portcheck version $version (commit ${commit:0:12}) "

package_in() {  # package_in FOLDER: runs scripts/package.sh there
  if (cd "$1" && scripts/package.sh) >"$1.package.log" 2>&1; then
    return 0
  fi
  cat "$1.package.log"
  fail "scripts/package.sh in $1"
  return 1
}

# ---- the second clone
mkdir -p "$(dirname "$clone")"
if ! git clone -q --no-checkout "$PWD" "$clone" || ! git -C "$clone" checkout -q --detach "$commit"; then
  echo "FAIL git clone of $PWD into $clone"
  exit 1
fi
touch "$clone/notes.txt"
refusal=$(cd "$clone" && scripts/package.sh 2>&1)
status=$?
if [ $status -ne 0 ] && grep -q 'uncommitted changes' <<<"$refusal" && [ ! -e "$clone/dist" ] &&
   [ ! -e "$clone/build-package" ]; then
  ok "scripts/package.sh refuses a tree with a file git does not know, before it builds: $(tail -1 <<<"$refusal")"
else
  fail "scripts/package.sh with an untracked file: exit $status, dist/ $([ -e "$clone/dist" ] && echo made || echo not made): $refusal"
fi
rm "$clone/notes.txt"
echo "     building in the clone $clone"
clone_built=
package_in "$clone" && clone_built=1

# ---- the export
echo "     building in the export $export (git archive $commit)"
export_built=
mkdir -p "$export"
if git archive --format=tar "$commit" | tar -xf - -C "$export"; then
  check_text=$(grep -v '^#' "$export/cmake/exported_commit")
  if [ "$check_text" = "$commit $commit_time" ]; then
    ok "the export's cmake/exported_commit holds the commit and its time"
  else
    fail "the export's cmake/exported_commit holds '$check_text', not '$commit $commit_time'"
  fi
  package_in "$export" && export_built=1
else
  fail "git archive $commit into $export"
fi
if [ -n "$export_built" ]; then
  found=$(identity "$export/build-static/portcheck")
  if [ "$found" = "$expected_identity" ]; then
    ok "the export's portcheck names the commit: $found"
  else
    fail "the export's portcheck says '$found', not '$expected_identity'"
  fi
fi

# ---- the same bytes
compare() {  # compare NAME A B
  if cmp -s "$2" "$3"; then
    return 0
  fi
  fail "$1 differs: $2 ($(sha256sum <"$2" | cut -c1-16)), $3 ($(sha256sum <"$3" 2>/dev/null | cut -c1-16))"
  cmp -l "$2" "$3" 2>&1 | head -5 | sed 's/^/       byte, octal values: /'
  return 1
}
trees=()
[ -n "$clone_built" ] && trees+=("$clone")
[ -n "$export_built" ] && trees+=("$export")
if [ "$modified" = 0 ]; then
  trees=("$PWD" "${trees[@]}")
else
  echo "     this tree has uncommitted changes: its files say so, only the clone and the export are compared"
fi
if [ ${#trees[@]} -ge 2 ]; then
  first=${trees[0]}
  for file in $(cd "$first/dist" && ls) ../build-windows/portcheck.exe; do
    printf '     %-40s %s\n' "${file#../}" "$(sha256sum <"$first/dist/$file" | cut -c1-16)"
    same=1
    for tree in "${trees[@]:1}"; do
      compare "${file#../}" "$first/dist/$file" "$tree/dist/$file" || same=
    done
    [ -z "$same" ] || ok "${file#../}: the same bytes in ${trees[*]}"
  done
  for tree in "${trees[@]:1}"; do
    count=$(ls "$tree/dist" | wc -l)
    [ "$count" -eq "$(ls "$first/dist" | wc -l)" ] ||
      fail "$tree/dist holds $count files, $first/dist $(ls "$first/dist" | wc -l)"
  done
else
  fail "fewer than two builds to compare"
fi

# ---- a change after the commit marks the build
if [ -n "$clone_built" ]; then
  echo "one more line" >>"$clone/README.md"
  if cmake --build "$clone/build-static" --target portcheck >"$work/modified.log" 2>&1; then
    found=$(identity "$clone/build-static/portcheck")
    wanted="portcheck version $version (commit ${commit:0:12}, modified) "
    if [ "$found" = "$wanted" ]; then
      ok "with README.md changed, the rebuilt portcheck says so: $found"
    else
      fail "with README.md changed, the rebuilt portcheck says '$found', not '$wanted'"
    fi
  else
    cat "$work/modified.log"
    fail "the rebuild in $clone/build-static with README.md changed"
  fi
fi

if [ $failures -ne 0 ]; then
  echo "reproducible test: $failures check(s) FAILED"
  exit 1
fi
echo "reproducible test: every release file and the exe are the same bytes in each build of commit ${commit:0:12}"
