#!/usr/bin/env bash
# zuv-settings watch PREFIX against a real etcd member: every change made
# by another process, one flushed line each, keys as the caller gives them
# (without --prefix); interrupted, it ends with status 0. An unreachable
# cluster ends it with status 3.
. "$(dirname "$0")/ToolTest.sh"

etcd=${ZUV_TEST_ETCD:?run by the etcd launcher}
refusing=${ZUV_TEST_ETCD_REFUSING:?run by the etcd launcher}

"$TOOL" --etcd "$etcd" --prefix svc/ watch app. >"$WORK/watch.out" 2>"$WORK/watch.err" &
watcher=$!

# Changes made before the watch is established are not shown: write a
# probe until it arrives.
for _ in $(seq 100); do
  "$TOOL" --etcd "$etcd" --prefix svc/ set app.probe ready
  grep -q '^app.probe = ready$' "$WORK/watch.out" && break
  sleep 0.1
done
grep -q '^app.probe = ready$' "$WORK/watch.out" || fail "the watch never showed the probe"

"$TOOL" --etcd "$etcd" --prefix svc/ set app.port 8080
"$TOOL" --etcd "$etcd" --prefix svc/ set other.key ignored
"$TOOL" --etcd "$etcd" --prefix svc/ unset app.port
"$TOOL" --etcd "$etcd" set app.port outside-the-prefix
"$TOOL" --etcd "$etcd" --prefix svc/ set app.last done
# Each line is flushed as it arrives: the last one shows while it runs.
for _ in $(seq 100); do
  grep -q '^app.last = done$' "$WORK/watch.out" && break
  sleep 0.1
done
kill -INT "$watcher"
wait "$watcher"
status=$?
expect_status interrupted 0
sed '/^app.probe = ready$/d' "$WORK/watch.out" >"$WORK/.out"
expect_out changes 'app.port = 8080\napp.port deleted\napp.last = done\n'

# The empty prefix watches everything under --prefix.
"$TOOL" --etcd "$etcd" --prefix svc/ watch >"$WORK/all.out" 2>&1 &
watcher=$!
for _ in $(seq 100); do
  "$TOOL" --etcd "$etcd" --prefix svc/ set any.key 1
  grep -q '^any.key = 1$' "$WORK/all.out" && break
  sleep 0.1
done
grep -q '^any.key = 1$' "$WORK/all.out" || fail "the empty prefix showed nothing"
kill -TERM "$watcher"
wait "$watcher"
status=$?
expect_status terminated 0

run --etcd "$refusing" watch app.
expect_status unreachable 3
expect_err_has unreachable 'could be reached'

finish
