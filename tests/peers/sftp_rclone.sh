#!/usr/bin/env bash
# rclone serving DATA over SFTP on 127.0.0.1:PORT with the given host key, in
# the foreground. Paths are relative to DATA.
# Usage: sftp_rclone.sh PORT DATA HOSTKEY USER PASSWORD
set -euo pipefail
PORT=$1 DATA=$2 HOSTKEY=$3 USER_NAME=$4 PASSWORD=$5
exec rclone serve sftp --config /dev/null --addr "127.0.0.1:$PORT" --key "$HOSTKEY" \
  --user "$USER_NAME" --pass "$PASSWORD" "$DATA"
