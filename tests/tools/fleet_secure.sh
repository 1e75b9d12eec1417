#!/usr/bin/env bash
# The fleet commands against a member that speaks TLS, requires a client
# certificate and etcd's authentication: --cacert, --cert, --key and
# --user, with the password from a file or from the environment.
. "$(dirname "$0")/ToolTest.sh"

etcd=${ZUV_TEST_ETCD:?run by the etcd launcher}
tls=(--cacert "$ZUV_TEST_ETCD_CACERT" --cert "$ZUV_TEST_ETCD_CERT" --key "$ZUV_TEST_ETCD_KEY")
user=$ZUV_TEST_ETCD_USER
password_file=$ZUV_TEST_ETCD_PASSWORD_FILE

run --etcd "$etcd" "${tls[@]}" --user "$user" --password-file "$password_file" set k v
expect_status password-file 0
ZUV_SETTINGS_PASSWORD=$(cat "$password_file") run --etcd "$etcd" "${tls[@]}" --user "$user" get k
expect_status password-environment 0
expect_out password-environment 'v\n'

# A wrong password, no password source, no client certificate, no CA.
make_file "$WORK/wrong" 'wrong\n'
run --etcd "$etcd" "${tls[@]}" --user "$user" --password-file "$WORK/wrong" get k
expect_status wrong-password 3
run --etcd "$etcd" "${tls[@]}" --user "$user" --password-file "$WORK/none" get k
expect_status unreadable-password-file 3
expect_err_has unreadable-password-file "$WORK/none"
run --etcd "$etcd" --cacert "$ZUV_TEST_ETCD_CACERT" --user "$user" --password-file "$password_file" get k
expect_status no-client-certificate 3
run --etcd "$etcd" --cert "$ZUV_TEST_ETCD_CERT" --key "$ZUV_TEST_ETCD_KEY" --user "$user" --password-file "$password_file" get k
expect_status unknown-ca 3

finish
