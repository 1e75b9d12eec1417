# Shared by the test scripts of zuv-settings, which source it with the
# tool's path as their first argument. Each script runs the tool against
# files in a fresh directory of its own, removed at the end, and checks
# exit statuses, standard output and files byte for byte.
#
#   run ARGS...                      runs the tool; $status, out, err files
#   run_in FILE ARGS...              the same, with FILE as standard input
#   expect_status NAME N             the last run ended with status N
#   expect_out NAME BYTES            its standard output was exactly BYTES
#                                    (printf %b escapes: \n, \0, \xff...)
#   expect_err_has NAME TEXT         its standard error holds TEXT
#   expect_file NAME PATH BYTES      PATH holds exactly BYTES
#   make_file PATH BYTES             writes BYTES (printf %b) to PATH
#   finish                           exits 1 when any check failed
set -u
TOOL=${1:?the path of zuv-settings}
shift
WORK=$(mktemp -d "${TMPDIR:-/tmp}/zuv-settings-tool.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
failures=0
status=0

fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

run() {
  "$TOOL" "$@" >"$WORK/.out" 2>"$WORK/.err"
  status=$?
}

run_in() {
  local input=$1
  shift
  "$TOOL" "$@" <"$input" >"$WORK/.out" 2>"$WORK/.err"
  status=$?
}

expect_status() {
  if [ "$status" -ne "$2" ]; then
    fail "$1: exit status $status, expected $2; stderr: $(cat "$WORK/.err")"
  fi
}

# Compares a file with the bytes printf %b makes of $3, showing both in od
# when they differ.
same_bytes() {
  local name=$1 path=$2 bytes=$3
  printf '%b' "$bytes" >"$WORK/.expected"
  if ! cmp -s "$path" "$WORK/.expected"; then
    fail "$name: got"
    od -c "$path" >&2 || true
    echo "expected" >&2
    od -c "$WORK/.expected" >&2
  fi
}

expect_out() { same_bytes "$1 (stdout)" "$WORK/.out" "$2"; }

expect_err_has() {
  if ! grep -qF -- "$2" "$WORK/.err"; then
    fail "$1: stderr lacks \"$2\": $(cat "$WORK/.err")"
  fi
}

expect_err_empty() {
  if [ -s "$WORK/.err" ]; then
    fail "$1: stderr not empty: $(cat "$WORK/.err")"
  fi
}

expect_file() { same_bytes "$1 ($2)" "$2" "$3"; }

make_file() { printf '%b' "$2" >"$1"; }

# Files other than the ones named, left in a directory (temporary files of
# a save, say).
expect_only_files() {
  local name=$1 dir=$2
  shift 2
  local listed expected
  listed=$(cd "$dir" && ls -A | sort | tr '\n' ' ')
  expected=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
  if [ "$listed" != "$expected" ]; then
    fail "$name: $dir holds [$listed], expected [$expected]"
  fi
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  exit 0
}
