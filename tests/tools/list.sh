#!/usr/bin/env bash
# zuv-settings list FILE [PREFIX]: "key = value" lines in key order, or
# with --null key, NUL, value, NUL; status 3 for a file that cannot be read.
. "$(dirname "$0")/ToolTest.sh"

file=$WORK/app.cfg
make_file "$file" '# the app\nnet.port = 80\nname = app\nnet.host = h\nempty =\nnet = top\nnet.port = 81\nnul = a\0b\n'

# name | expected standard output | arguments after the file
check_list() {
  local name=$1 expected=$2
  shift 2
  run list "$file" "$@"
  expect_status "$name" 0
  expect_out "$name" "$expected"
}
check_list all 'empty =\nname = app\nnet = top\nnet.host = h\nnet.port = 81\nnul = a\0b\n'
check_list prefix 'net.host = h\nnet.port = 81\n' net.
check_list prefix-is-key 'net = top\nnet.host = h\nnet.port = 81\n' net
check_list prefix-none '' zzz
check_list null 'net.host\0h\0net.port\081\0' --null net.
check_list null-empty-value 'empty\0\0' --null emp

# --null before the command works as well.
run --null list "$file" nul
expect_out null-first 'nul\0a\0b\0'

# A reader that goes away early is a failed write: status 3 and the
# reason, not an end by SIGPIPE.
seq -f 'key%.0f = value' 200000 >"$WORK/big.cfg"
"$TOOL" list "$WORK/big.cfg" 2>"$WORK/.err" | head -c 1 >/dev/null
status=${PIPESTATUS[0]}
expect_status closed-pipe 3
expect_err_has closed-pipe "standard output"

run list "$WORK/none.cfg"
expect_status missing-file 3
expect_err_has missing-file "No such file or directory"

finish
