#!/usr/bin/env bash
# Apache 2.4 serving DATA over WebDAV on https://127.0.0.1:PORT with Basic
# authentication, in the foreground, its whole state in STATE.
# Usage: webdav_apache.sh STATE PORT DATA CERT KEY USER PASSWORD [RATE_KIB]
# RATE_KIB > 0 throttles every reply to that many KiB/s (mod_ratelimit).
# Runs as root (it drops to nobody) or as any user.
set -euo pipefail
STATE=$1 PORT=$2 DATA=$3 CERT=$4 KEY=$5 USER_NAME=$6 PASSWORD=$7 RATE=${8:-0}
M=/usr/lib/apache2/modules
mkdir -p "$STATE/davlock" "$STATE/run"
if [[ $(id -u) -eq 0 ]]; then chown nobody:nogroup "$STATE/davlock"; fi
htpasswd -bc "$STATE/htpasswd" "$USER_NAME" "$PASSWORD" >/dev/null 2>&1
chmod 0644 "$STATE/htpasswd"
THROTTLE=""
if [[ "$RATE" != 0 ]]; then
  THROTTLE="LoadModule ratelimit_module $M/mod_ratelimit.so
LoadModule env_module $M/mod_env.so
<Location />
  SetOutputFilter RATE_LIMIT
  SetEnv rate-limit $RATE
</Location>"
fi
cat >"$STATE/apache2.conf" <<CONF
ServerRoot "$STATE"
ServerName 127.0.0.1
Listen 127.0.0.1:$PORT
PidFile "$STATE/run/apache2.pid"
DefaultRuntimeDir "$STATE/run"
Mutex file:$STATE/run default
ErrorLog "$STATE/error.log"
LogLevel warn
LoadModule mpm_event_module $M/mod_mpm_event.so
LoadModule authn_core_module $M/mod_authn_core.so
LoadModule authn_file_module $M/mod_authn_file.so
LoadModule authz_core_module $M/mod_authz_core.so
LoadModule authz_user_module $M/mod_authz_user.so
LoadModule auth_basic_module $M/mod_auth_basic.so
LoadModule dav_module $M/mod_dav.so
LoadModule dav_fs_module $M/mod_dav_fs.so
LoadModule ssl_module $M/mod_ssl.so
LoadModule socache_shmcb_module $M/mod_socache_shmcb.so
User nobody
Group nogroup
StartServers 1
ServerLimit 2
ThreadsPerChild 16
MaxRequestWorkers 32
DavLockDB "$STATE/davlock/lockdb"
SSLSessionCache none
SSLEngine on
SSLCertificateFile "$CERT"
SSLCertificateKeyFile "$KEY"
DocumentRoot "$DATA"
<Directory />
  Require all denied
</Directory>
<Directory "$DATA">
  Dav On
  AuthType Basic
  AuthName "storage"
  AuthUserFile "$STATE/htpasswd"
  Require valid-user
</Directory>
$THROTTLE
CONF
exec apache2 -f "$STATE/apache2.conf" -D FOREGROUND
