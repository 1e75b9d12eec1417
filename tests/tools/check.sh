#!/usr/bin/env bash
# zuv-settings check FILE: one "FILE:LINE: message" line per finding of the
# load report on standard output; status 1 with findings, 0 when clean, 3
# when the file cannot be read.
. "$(dirname "$0")/ToolTest.sh"

# name | file bytes | status | the lines expected, "@" standing for the
# file's path
check_file() {
  local name=$1 bytes=$2 expected_status=$3 expected=$4
  local file=$WORK/$name.cfg
  make_file "$file" "$bytes"
  run check "$file"
  expect_status "$name" "$expected_status"
  expect_out "$name" "${expected//@/$file}"
}
check_file clean '# comment\n\n   \nname = app\nempty =\n#x\n' 0 ''
check_file crlf-clean 'a = 1\r\nb = 2\r\n\r\n' 0 ''
check_file empty '' 0 ''
check_file no-separator 'a = 1\nport: 8080\n' 1 '@:2: no "=" in this line: it is ignored\n'
check_file indented-comment '  # note\n' 1 '@:1: no "=" in this line: it is ignored\n'
check_file empty-key ' = 5\n' 1 '@:1: the key is empty: this line is ignored\n'
check_file bom '\xef\xbb\xbfa = 1\n' 1 '@:1: the line begins with a UTF-8 byte-order mark, which is read as part of the line\n'
check_file cr-only 'a = 1\rb = 2\r' 1 '@:1: a carriage return inside the line: only a line feed ends a line (do the lines end in CR alone?)\n'
check_file repeated 'p = 1\nq = 2\np = 3\np = 4\n' 1 '@:3: key "p" was given on line 1 already (the last one wins)\n@:4: key "p" was given on line 1 already (the last one wins)\n'
check_file several 'x\n\xef\xbb\xbf# c\n=\n' 1 '@:1: no "=" in this line: it is ignored\n@:2: the line begins with a UTF-8 byte-order mark, which is read as part of the line\n@:2: no "=" in this line: it is ignored\n@:3: the key is empty: this line is ignored\n'

run check "$WORK/none.cfg"
expect_status missing-file 3
expect_out missing-file ''
expect_err_has missing-file "No such file or directory"
run check "$WORK"
expect_status directory 3
expect_err_has directory "read error"

finish
