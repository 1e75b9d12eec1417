#!/usr/bin/env bash
# zuv-settings set FILE KEY VALUE: saves with the atomic, comment-keeping
# save, creates a missing file, takes "-" as standard input, and refuses,
# leaving the file as it was, a value that would not load back.
. "$(dirname "$0")/ToolTest.sh"

dir=$WORK/d
mkdir "$dir"
file=$dir/app.cfg
original='# the app\n\nname = app  # not a comment\nport: 8080\n\ncolour=blue\n'
make_file "$file" "$original"
chmod 640 "$file"
inode=$(stat -c %i "$file")

# Comments, blank lines and ignored lines stay byte for byte; only the
# changed line is rewritten.
run set "$file" colour red
expect_status change 0
expect_file change "$file" '# the app\n\nname = app  # not a comment\nport: 8080\n\ncolour=red\n'
expect_only_files change-no-temporary "$dir" app.cfg
[ "$(stat -c %a "$file")" = 640 ] || fail "mode kept: $(stat -c %a "$file")"
# Replaced by a rename, not rewritten in place: a reader sees the old file
# or the new one.
[ "$(stat -c %i "$file")" != "$inode" ] || fail "replaced by rename"

# A new key is appended; "=" and "#" in a value are fine.
run set "$file" added 'a = b # c'
expect_status append 0
expect_file append "$file" '# the app\n\nname = app  # not a comment\nport: 8080\n\ncolour=red\nadded = a = b # c\n'

# A file whose lines end in CR LF keeps them, in changed and added lines.
make_file "$dir/crlf.cfg" 'a = 1\r\nb = 2\r\n'
run set "$dir/crlf.cfg" b 3
run set "$dir/crlf.cfg" c 4
expect_file crlf "$dir/crlf.cfg" 'a = 1\r\nb = 3\r\nc = 4\r\n'
rm "$dir/crlf.cfg"

# Values that cannot be written so that they load back: status 3, the
# reason, and the file as it was, with no temporary file left.
before=$(od -c "$file")
# name | key | value | words of the reason
check_refused() {
  run set "$file" "$2" "$3"
  expect_status "$1" 3
  expect_err_has "$1" "$4"
  [ "$(od -c "$file")" = "$before" ] || fail "$1: the file changed"
  expect_only_files "$1 no temporary" "$dir" app.cfg
}
check_refused trailing-blank   name   'app '          'white space'
check_refused leading-tab      name   "$(printf '\tx')" 'white space'
check_refused line-feed-value  name   "$(printf 'a\nb')" 'line feed'
check_refused key-blank        ' k'   v               'white space'
check_refused key-separator    'a=b'  v               '"="'
check_refused key-line-feed    "$(printf 'a\nb')" v   'line feed'
check_refused key-empty        ''     v               'empty key'

# A missing file is created, holding the one entry.
run set "$dir/new.cfg" key value
expect_status create 0
expect_file create "$dir/new.cfg" 'key = value\n'

# "-" reads the value from standard input, without its one final line
# feed, so that any bytes but a line feed (a NUL, non-UTF-8) survive.
make_file "$WORK/value" 'a\0b\xff\xfe\n'
run_in "$WORK/value" set "$dir/bytes.cfg" bytes -
expect_status stdin 0
run get "$dir/bytes.cfg" bytes
expect_out stdin-get-back 'a\0b\xff\xfe\n'
make_file "$WORK/value" 'no line feed'
run_in "$WORK/value" set "$dir/bytes.cfg" bytes -
run get "$dir/bytes.cfg" bytes
expect_out stdin-no-feed 'no line feed\n'
make_file "$WORK/value" 'two\n\n'
run_in "$WORK/value" set "$dir/bytes.cfg" bytes -
expect_status stdin-two-feeds 3
expect_err_has stdin-two-feeds 'line feed'

# Keys and values beginning with "-" after "--".
run set -- "$dir/new.cfg" -k -v
expect_status dashes 0
run get -- "$dir/new.cfg" -k
expect_out dashes '-v\n'

# What cannot be saved at all.
run set "$WORK/no-such-dir/a.cfg" k v
expect_status missing-directory 3
expect_err_has missing-directory "No such file or directory"
mkdir "$dir/sub"
run set "$dir/sub" k v
expect_status directory 3
expect_err_has directory "$dir/sub"

finish
