#!/usr/bin/env bash
# OpenSSH's sshd offering only SFTP, with password logins for one system user,
# on 127.0.0.1:PORT, in the foreground. Root only. The user's password is set
# by the caller; paths are absolute server paths.
# Usage: sftp_openssh.sh STATE PORT HOSTKEY USER
set -euo pipefail
STATE=$1 PORT=$2 HOSTKEY=$3 USER_NAME=$4
mkdir -p /run/sshd
chmod 0755 /run/sshd
cat >"$STATE/sshd_config" <<CONF
Port $PORT
ListenAddress 127.0.0.1
HostKey $HOSTKEY
PidFile $STATE/sshd.pid
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
PermitRootLogin no
AllowUsers $USER_NAME
Subsystem sftp internal-sftp
ForceCommand internal-sftp
AllowTcpForwarding no
AllowStreamLocalForwarding no
AllowAgentForwarding no
X11Forwarding no
PermitTunnel no
GatewayPorts no
PrintMotd no
MaxStartups 64:30:128
CONF
exec /usr/sbin/sshd -D -e -f "$STATE/sshd_config"
