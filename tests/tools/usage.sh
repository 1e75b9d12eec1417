#!/usr/bin/env bash
# The command line of zuv-settings: usage errors end with status 2 and a
# reason on standard error; --help prints the usage on standard output;
# options may stand before or after the command.
. "$(dirname "$0")/ToolTest.sh"

file=$WORK/app.cfg
make_file "$file" 'a = 1\n'

# name | words of the reason | arguments
check_usage() {
  local name=$1 words=$2
  shift 2
  run "$@"
  expect_status "$name" 2
  expect_err_has "$name" "$words"
  expect_out "$name" ''
}
check_usage no-command       'no command'         
check_usage unknown-command  'unknown command'    frobnicate "$file"
check_usage unknown-option   'unknown option'     --frob get "$file" a
check_usage too-few          'usage:'             get "$file"
check_usage too-many         'usage:'             get "$file" a b
check_usage list-too-many    'usage:'             list "$file" a b
check_usage check-too-few    'usage:'             check
check_usage watch-no-etcd    'needs --etcd'       watch a
check_usage check-with-etcd  'takes no --etcd'    --etcd http://127.0.0.1:1 check "$file"
check_usage prefix-no-etcd   'need --etcd'        --prefix p/ get "$file" a
check_usage user-no-etcd     'need --etcd'        get "$file" a --user u
check_usage null-not-list    '--null'             get --null "$file" a
check_usage option-no-value  'needs a value'      get "$file" a --etcd
check_usage empty-endpoint   'URLs'               --etcd= get a
check_usage empty-in-list    'URLs'               --etcd http://a,,http://b get a
check_usage password-argv    'password-file'      --etcd http://127.0.0.1:1 --password secret get a
check_usage password-eq      'password-file'      --etcd http://127.0.0.1:1 --password=secret get a
check_usage user-no-password 'needs a password'   --etcd http://127.0.0.1:1 --user u get a
check_usage file-no-user     'needs --user'       --etcd http://127.0.0.1:1 --password-file "$file" get a

# --help anywhere: the usage on standard output, status 0.
for arguments in "--help" "-h" "get --help" "frobnicate --help"; do
  # shellcheck disable=SC2086
  run $arguments
  expect_status "help: $arguments" 0
  grep -q '^usage: zuv-settings' "$WORK/.out" || fail "help: $arguments: no usage"
done

# Options before, between and after the operands give the same result.
for arguments in "--null list $file" "list --null $file" "list $file --null"; do
  # shellcheck disable=SC2086
  run $arguments
  expect_status "placement: $arguments" 0
  expect_out "placement: $arguments" 'a\x001\0'
done

finish
