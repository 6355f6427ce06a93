#!/usr/bin/env bash
# Runs the floor check on one planted tree (testing/floors/<program>/<case>); arguments after the
# compiler go to the check (--app). A tree with an "expect" file must fail with each of its lines
# (extended regular expressions) in the report; a tree without one must pass. A "libs" file names
# the floor libraries to build first: <library> <source>... per line.
set -euo pipefail
check=$1 tree=$2 cxx=${3:-c++}
shift $(($# < 3 ? $# : 3))
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
args=("$@")
if [ -f "$tree/libs" ]; then
  while read -r lib sources; do
    objects=()
    for s in $sources; do
      o="$work/${s//\//_}.o"
      "$cxx" -std=c++2b -I"$tree/src" -c "$tree/src/$s" -o "$o"
      objects+=("$o")
    done
    ar rcs "$work/lib$lib.a" "${objects[@]}"
  done <"$tree/libs"
  args+=(--libs "$work")
fi
rc=0
out=$("$check" "${args[@]}" "$tree/src" 2>&1) || rc=$?
printf '%s\n' "$out"
if [ ! -f "$tree/expect" ]; then
  [ $rc -eq 0 ] || { echo "FAIL: the clean tree was refused (exit $rc)"; exit 1; }
  exit 0
fi
[ $rc -eq 1 ] || { echo "FAIL: the check let this tree pass (exit $rc)"; exit 1; }
while read -r want; do
  grep -qE -- "$want" <<<"$out" || { echo "FAIL: no report matching: $want"; exit 1; }
done <"$tree/expect"
