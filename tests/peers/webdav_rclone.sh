#!/usr/bin/env bash
# rclone serving DATA over WebDAV on https://127.0.0.1:PORT, in the foreground.
# Usage: webdav_rclone.sh PORT DATA CERT KEY USER PASSWORD
set -euo pipefail
PORT=$1 DATA=$2 CERT=$3 KEY=$4 USER_NAME=$5 PASSWORD=$6
exec rclone serve webdav --config /dev/null --addr "127.0.0.1:$PORT" --cert "$CERT" \
  --key "$KEY" --user "$USER_NAME" --pass "$PASSWORD" "$DATA"
