#!/usr/bin/env bash
# zuv-settings get FILE KEY: the value byte for byte and one line feed,
# status 1 for an absent key, 3 for a file that cannot be read.
. "$(dirname "$0")/ToolTest.sh"

file=$WORK/app.cfg
make_file "$file" '# settings of the app\nname = app\nempty =\nnul = a\0b\nhigh = \xff\xfe=\x80\nrepeated = 1\nrepeated = 2\n  spaced key  =  v  w  \n#hidden = 1\n -dash = d\ncrlf = c\r\nport: 8080\n'

# name | key | status | standard output
check_get() {
  run get "$file" "$2"
  expect_status "$1" "$3"
  expect_out "$1" "$4"
  if [ "$3" -ne 0 ]; then
    expect_err_has "$1" "no key"
  else
    expect_err_empty "$1"
  fi
}
check_get plain         name          0 'app\n'
check_get empty-value   empty         0 '\n'
check_get nul-byte      nul           0 'a\0b\n'
check_get high-bytes    high          0 '\xff\xfe=\x80\n'
check_get last-wins     repeated      0 '2\n'
check_get inner-blanks  'spaced key'  0 'v  w\n'
check_get crlf-line     crlf          0 'c\n'
check_get comment-line  '#hidden'     1 ''
check_get no-separator  'port: 8080'  1 ''
check_get no-separator2 port          1 ''
check_get absent        missing       1 ''
check_get untrimmed     ' name'       1 ''

# A key that begins with "-" after "--"; without it, an unknown option.
run get -- "$file" -dash
expect_status dash-key 0
expect_out dash-key 'd\n'
run get "$file" -dash
expect_status dash-as-option 2

# Files that cannot be read: status 3 and the system's reason.
run get "$WORK/none.cfg" name
expect_status missing-file 3
expect_err_has missing-file "No such file or directory"
run get "$WORK" name
expect_status directory 3
expect_err_has directory "Is a directory"

# A value that cannot be written out is a failure, not a success.
if [ -w /dev/full ]; then
  "$TOOL" get "$file" name >/dev/full 2>"$WORK/.err"
  status=$?
  expect_status full-output 3
  expect_err_has full-output "standard output"
fi

finish
