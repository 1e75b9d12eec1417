#!/usr/bin/env bash
# Runs the demonstration program (with any further arguments) and compares
# its standard output byte for byte with the expected file; a difference is
# shown as a unified diff. The program must also exit with status 0.
set -u
program=$1
expected=$2
shift 2
actual=$(mktemp)
trap 'rm -f "$actual"' EXIT
"$program" "$@" >"$actual"
status=$?
if ! diff -u --label expected --label actual "$expected" "$actual"; then
  echo "demonstration output differs from $expected" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "demonstration program exited with status $status, expected 0" >&2
  exit 1
fi
