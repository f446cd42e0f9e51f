#!/usr/bin/env bash
# samba's smbd as a standalone server on 127.0.0.1 and ::1, port PORT, with
# the read-only shares [media] (DATA) and [hidden$] (HIDDEN) for one system
# user, in the foreground; its whole state in STATE. Root only.
# Usage: smb_samba.sh STATE PORT DATA HIDDEN USER PASSWORD
set -euo pipefail
STATE=$1 PORT=$2 DATA=$3 HIDDEN=$4 USER_NAME=$5 PASSWORD=$6
for d in private lock state cache pid ncalrpc log; do mkdir -p "$STATE/$d"; done
cat >"$STATE/smb.conf" <<CONF
[global]
  smb ports = $PORT
  interfaces = 127.0.0.1 ::1
  bind interfaces only = yes
  disable netbios = yes
  server role = standalone server
  private dir = $STATE/private
  lock directory = $STATE/lock
  state directory = $STATE/state
  cache directory = $STATE/cache
  pid directory = $STATE/pid
  ncalrpc dir = $STATE/ncalrpc
  log file = $STATE/log/smbd.log
  passdb backend = tdbsam:$STATE/passdb.tdb
  server min protocol = SMB2_02
  map to guest = never
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
[media]
  path = $DATA
  read only = yes
[hidden\$]
  path = $HIDDEN
  read only = yes
CONF
printf '%s\n%s\n' "$PASSWORD" "$PASSWORD" | smbpasswd -c "$STATE/smb.conf" -s -a "$USER_NAME" >/dev/null
exec smbd --foreground --no-process-group --debug-stdout -s "$STATE/smb.conf"
