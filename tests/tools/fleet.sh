#!/usr/bin/env bash
# The fleet commands against a real etcd member ($ZUV_TEST_ETCD, started by
# the launcher): get, set and unset with --etcd and --prefix, options
# before or after the command, values byte for byte, absence (status 1)
# told apart from an unreachable cluster (status 3).
. "$(dirname "$0")/ToolTest.sh"

etcd=${ZUV_TEST_ETCD:?run by the etcd launcher}
refusing=${ZUV_TEST_ETCD_REFUSING:?run by the etcd launcher}

# Every placement of --etcd reaches the same member.
run --etcd "$etcd" set app.name one
expect_status set-before 0
run get app.name --etcd "$etcd"
expect_status get-after 0
expect_out get-after 'one\n'
run get "--etcd=$etcd" app.name
expect_status get-equals 0
expect_out get-equals 'one\n'
run set app.name --etcd="$etcd" two
expect_status set-between 0
run --etcd "$refusing,$etcd" get app.name
expect_status second-endpoint 0
expect_out second-endpoint 'two\n'

# Absent keys: status 1, only because the cluster said so.
run --etcd "$etcd" get app.none
expect_status get-absent 1
expect_err_has get-absent 'no key'
run --etcd "$etcd" unset app.none
expect_status unset-absent 1

# Unset, then the key is absent.
run --etcd "$etcd" unset app.name
expect_status unset 0
run --etcd "$etcd" get app.name
expect_status unset-gone 1

# Values byte for byte through standard input, the empty value, and keys
# and values beginning with "-".
make_file "$WORK/value" 'a\0b\xff\xfe\n'
run_in "$WORK/value" --etcd "$etcd" set app.bytes -
expect_status stdin 0
run --etcd "$etcd" get app.bytes
expect_out stdin-get-back 'a\0b\xff\xfe\n'
run --etcd "$etcd" set app.empty ''
run --etcd "$etcd" get app.empty
expect_status empty-value 0
expect_out empty-value '\n'
run --etcd "$etcd" set -- -k -v
run --etcd "$etcd" get -- -k
expect_out dashes '-v\n'

# --prefix: keys are the caller's, placed under the prefix on the wire.
run --etcd "$etcd" --prefix tenant/ set app.x 1
expect_status prefix-set 0
run --etcd "$etcd" get tenant/app.x
expect_status prefix-wire 0
expect_out prefix-wire '1\n'
run --etcd "$etcd" get app.x --prefix tenant/
expect_out prefix-get '1\n'

# An unreachable cluster is a failure, never "absent".
for command in "get k" "set k v" "unset k"; do
  # shellcheck disable=SC2086
  run --etcd "$refusing" $command
  expect_status "unreachable: $command" 3
  expect_out "unreachable: $command" ''
done

finish
