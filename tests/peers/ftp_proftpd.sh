#!/usr/bin/env bash
# proftpd on 127.0.0.1: plain FTP and explicit FTPS on PORT, implicit FTPS on
# IMPLICIT_PORT, one virtual user whose root is DATA, and anonymous read-only
# logins into DATA. In the foreground; root only.
# Usage: ftp_proftpd.sh STATE PORT IMPLICIT_PORT PASV_LOW PASV_HIGH DATA CERT KEY
#                       USER PASSWORD [RATE_KIB]
# RATE_KIB > 0 throttles downloads to that many KiB/s.
#
# Each session is its own proftpd in inetd mode, started by
# inetd_launcher.py (which prints "connection PORT" per session): proftpd's
# standalone master sleeps 400 ms after every child that ends (its retry
# pause after an interrupted select), and a login that comes meanwhile
# waits for it, so consecutive sessions took 30 to 440 ms to be greeted.
# The system's CA bundle, which mod_tls would parse for every session, is
# replaced by the server's own certificate (client certificates are never
# asked for).
set -euo pipefail
STATE=$1 PORT=$2 IMPLICIT_PORT=$3 PASV_LOW=$4 PASV_HIGH=$5 DATA=$6 CERT=$7 KEY=$8
USER_NAME=$9 PASSWORD=${10} RATE=${11:-0}
HASH=$(openssl passwd -6 "$PASSWORD")
( umask 077; printf '%s:%s:65534:65534::%s:/bin/false\n' "$USER_NAME" "$HASH" "$DATA" \
    >"$STATE/ftpd.passwd" )
THROTTLE=""
if [[ "$RATE" != 0 ]]; then THROTTLE="TransferRate RETR $RATE"; fi
COMMON="AuthOrder mod_auth_file.c mod_auth_unix.c
AuthUserFile $STATE/ftpd.passwd
RequireValidShell off
UseFtpUsers off
DefaultRoot ~
PassivePorts $PASV_LOW $PASV_HIGH
AllowOverwrite off
$THROTTLE
<Limit WRITE SITE_CHMOD>
  DenyAll
</Limit>"
TLS="TLSEngine on
TLSProtocol TLSv1.2 TLSv1.3
TLSECCertificateFile $CERT
TLSECCertificateKeyFile $KEY
TLSLog $STATE/tls.log
TLSCACertificateFile $CERT"
cat >"$STATE/proftpd.conf" <<CONF
ServerName "storage"
ServerType inetd
Port $PORT
DefaultAddress 127.0.0.1
SocketBindTight on
User nobody
Group nogroup
UseIPv6 off
PidFile $STATE/proftpd.pid
ScoreboardFile $STATE/proftpd.scoreboard
DelayEngine off
WtmpLog off
UseReverseDNS off
$COMMON
LoadModule mod_tls.c
$TLS
TLSOptions NoSessionReuseRequired
<Anonymous $DATA>
  User nobody
  Group nogroup
  UserAlias anonymous nobody
  RequireValidShell off
  <Limit WRITE SITE_CHMOD>
    DenyAll
  </Limit>
</Anonymous>
<VirtualHost 127.0.0.1>
  Port $IMPLICIT_PORT
  $COMMON
  $TLS
  TLSRequired on
  TLSOptions UseImplicitSSL NoSessionReuseRequired
</VirtualHost>
CONF
proftpd -t -c "$STATE/proftpd.conf" >/dev/null
exec python3 "$(dirname "$0")/inetd_launcher.py" "$PORT" "$IMPLICIT_PORT" -- \
  proftpd -n -c "$STATE/proftpd.conf"
