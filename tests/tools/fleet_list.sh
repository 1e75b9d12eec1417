#!/usr/bin/env bash
# zuv-settings --etcd URL list [PREFIX] against a real etcd member: the
# entries under the prefix in key order, keys as the caller gives them
# (without --prefix), with --null for scripts; an unreachable cluster is a
# failure.
. "$(dirname "$0")/ToolTest.sh"

etcd=${ZUV_TEST_ETCD:?run by the etcd launcher}
refusing=${ZUV_TEST_ETCD_REFUSING:?run by the etcd launcher}

run --etcd "$etcd" list
expect_status list-empty 0
expect_out list-empty ''

for entry in "app.x 1" "app.y 2" "other 3" "app. top"; do
  # shellcheck disable=SC2086
  run --etcd "$etcd" --prefix tenant/ set $entry
  expect_status "set $entry" 0
done
run --etcd "$etcd" set outside 0
make_file "$WORK/value" 'a\0b\n'
run_in "$WORK/value" --etcd "$etcd" --prefix tenant/ set app.z -

run --etcd "$etcd" --prefix tenant/ list app.
expect_status prefix 0
expect_out prefix 'app. = top\napp.x = 1\napp.y = 2\napp.z = a\0b\n'
run list --etcd "$etcd" --prefix tenant/
expect_out all 'app. = top\napp.x = 1\napp.y = 2\napp.z = a\0b\nother = 3\n'
run --etcd "$etcd" --prefix=tenant/ list --null app.x
expect_out null 'app.x\x001\0'
run --etcd "$etcd" --prefix tenant/ list nothing.
expect_status none 0
expect_out none ''
# Without --prefix, the keys are the ones on the wire.
run --etcd "$etcd" list tenant/app.x
expect_out wire 'tenant/app.x = 1\n'

run --etcd "$refusing" list
expect_status unreachable 3
expect_out unreachable ''

finish
