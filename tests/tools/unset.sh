#!/usr/bin/env bash
# zuv-settings unset FILE KEY: removes every line of the key and keeps the
# rest byte for byte; status 1 when the key is absent (the file untouched),
# 3 when the file cannot be read.
. "$(dirname "$0")/ToolTest.sh"

dir=$WORK/d
mkdir "$dir"
file=$dir/app.cfg
make_file "$file" '# the app\nname = app\n\ndebug = 1\nport: 8080\ndebug = 2\nlast = x'

run unset "$file" debug
expect_status remove 0
expect_file remove "$file" '# the app\nname = app\n\nport: 8080\nlast = x'
expect_only_files remove-no-temporary "$dir" app.cfg

inode=$(stat -c %i "$file")
run unset "$file" debug
expect_status absent 1
expect_err_has absent 'no key'
expect_file absent "$file" '# the app\nname = app\n\nport: 8080\nlast = x'
[ "$(stat -c %i "$file")" = "$inode" ] || fail "absent: the file was rewritten"

run unset "$file" 'port: 8080'
expect_status ignored-line 1

run unset "$dir/none.cfg" name
expect_status missing-file 3
expect_err_has missing-file "No such file or directory"
expect_only_files missing-file-not-created "$dir" app.cfg

finish
