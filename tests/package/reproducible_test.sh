#!/usr/bin/env bash
# One commit gives the same packages wherever it is built: the source tree's
# files (as they are in the working tree) are copied to a folder elsewhere,
# made a git checkout whose one commit has this tree's commit time, and
# scripts/package.sh is run there. Every file of its dist/ and its
# portcheck.exe must be byte for byte those of this tree, which the package
# leg built here (the zip's exe in the windows leg, without
# SOURCE_DATE_EPOCH). Run by `scripts/test_all.sh package` after
# scripts/package.sh; the copy builds everything again (a minute or two).
set -u
cd "$(dirname "$0")/../.."

epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
for file in dist/SHA256SUMS build-windows/portcheck.exe; do
  [ -f "$file" ] || { echo "FAIL $file missing: run scripts/package.sh first"; exit 1; }
done
work=$(mktemp -d /tmp/portcheck-rebuild-XXXXXX)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
copy="$work/elsewhere/portcheck"
mkdir -p "$copy"

git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$copy"
(cd "$copy" && git init -q && git add -A &&
  GIT_AUTHOR_DATE="@$epoch +0000" GIT_COMMITTER_DATE="@$epoch +0000" \
    git -c user.name=rebuild -c user.email=rebuild@example.org commit -q -m rebuild) ||
  { echo "FAIL the copy in $copy could not be made a git checkout"; exit 1; }
echo "     rebuilding in $copy (commit time $epoch, $(date -u -d "@$epoch" '+%F %T UTC'))"
if ! (cd "$copy" && scripts/package.sh) >"$work/package.log" 2>&1; then
  cat "$work/package.log"
  echo "FAIL scripts/package.sh in $copy"
  exit 1
fi

failures=0
for file in $(cd dist && ls) ../build-windows/portcheck.exe; do
  here="dist/$file" there="$copy/dist/$file"
  printf '     %-40s %s\n' "${file#../}" "$(sha256sum <"$here" | cut -c1-16)"
  if cmp -s "$here" "$there"; then
    echo "ok   ${file#../}: the same bytes from $copy"
  else
    echo "FAIL ${file#../}: differs when built in $copy (here $(sha256sum <"$here" | cut -c1-16)," \
      "there $(sha256sum <"$there" 2>/dev/null | cut -c1-16))"
    cmp -l "$here" "$there" 2>&1 | head -5 | sed 's/^/       byte, octal values: /'
    failures=$((failures + 1))
  fi
done
check_count=$(cd "$copy/dist" && ls | wc -l)
if [ "$check_count" -ne "$(ls dist | wc -l)" ]; then
  echo "FAIL the copy's dist/ holds $check_count files, this tree's $(ls dist | wc -l)"
  failures=$((failures + 1))
fi
if [ $failures -ne 0 ]; then
  echo "reproducible test: $failures file(s) differ"
  exit 1
fi
echo "reproducible test: every package and the exe are the same bytes"
