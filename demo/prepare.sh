#!/usr/bin/env bash
# Prepares a demo directory for pelmora-server and pelmora-admin.
#
# Made on first run and kept (never committed, never printed): the device
# key, the identity document, the admin secret (admin/secret, 0600) and the
# embedded broker's password (keys/broker-password, 0600). admin/secret is
# the secret in force until the operator stores another through the
# settings page: pelmora-admin keeps that one's hash in its configuration,
# where it comes before the file from the admin's next start on.
# Written when missing and kept afterwards, so that what the operator
# changes through pelmora-admin stays: the gateway configuration (HTTP on
# 127.0.0.1:8080, a TCP controller connector on 127.0.0.1:5580 and an MQTT
# connector on the demo's own broker at 127.0.0.1:1884), the bundled demo
# project, and pelmora-admin's configuration (127.0.0.1:9090, editing this
# gateway's configuration file and project, restarting the gateway through
# demo/supervise.py, sending its upload notice to that same broker).
# Written on every run: the demo panel page, pinned to the device's public
# key.
#
# PELMORA_DEMO_HTTP_PORT, PELMORA_DEMO_TCP_PORT, PELMORA_DEMO_ADMIN_PORT and
# PELMORA_DEMO_NOTICE_PORT change the ports of the files written; 0 lets the
# system pick.
set -euo pipefail
dir=${1:?usage: prepare.sh DIR}
src=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$src/.." && pwd)
http_port=${PELMORA_DEMO_HTTP_PORT:-8080}
tcp_port=${PELMORA_DEMO_TCP_PORT:-5580}
admin_port=${PELMORA_DEMO_ADMIN_PORT:-9090}
notice_port=${PELMORA_DEMO_NOTICE_PORT:-1884}
for port in "$http_port" "$tcp_port" "$admin_port" "$notice_port"; do
  [[ $port =~ ^[0-9]+$ ]] && (( port <= 65535 )) || { echo "prepare.sh: not a port: $port" >&2; exit 2; }
done

mkdir -p "$dir/config" "$dir/www" "$dir/keys"
(umask 077 && mkdir -p "$dir/admin" "$dir/run")
dir=$(cd "$dir" && pwd)

if [ ! -s "$dir/keys/device.key" ]; then
  (umask 077 && openssl genpkey -algorithm ed25519 -out "$dir/keys/device.key")
fi
if [ ! -s "$dir/keys/identity.json" ]; then
  id=$(cat /proc/sys/kernel/random/uuid)
  printf '{\n  "device_id": "%s",\n  "name": "pelmora demo gateway"\n}\n' "$id" > "$dir/keys/identity.json"
fi
# 24 characters that need no quoting in a shell or in JSON.
random_text() { head -c 18 /dev/urandom | base64 | tr '+/' '-_'; }
if [ ! -s "$dir/admin/secret" ]; then
  (umask 077 && random_text > "$dir/admin/secret")
  echo "made the admin secret: cat $dir/admin/secret shows it (one stored through the settings page replaces it)"
fi
# demo/supervise.py hands it to the gateway in its environment.
if [ ! -s "$dir/keys/broker-password" ]; then
  (umask 077 && random_text > "$dir/keys/broker-password")
fi

# Kept files are said so, since the port variables do not reach them.
keep() {
  if [ -e "$1" ]; then
    echo "kept $1 (remove it to write it anew)"
    return 0
  fi
  return 1
}

# An upload through pelmora-admin replaces the project; copied in one step
# so that a cut-short copy is not taken for it.
if ! keep "$dir/project"; then
  rm -rf "$dir/project.new"
  cp -r "$src/project" "$dir/project.new"
  mv "$dir/project.new" "$dir/project"
fi

# The page, and the pinning step: the raw Ed25519 public key is the last 32
# bytes of its DER form.
cp -r "$src/www/." "$dir/www/"
public=$(openssl pkey -in "$dir/keys/device.key" -pubout -outform DER | tail -c 32 | base64 -w0)
cat > "$dir/www/settings.json" <<JSON
{
  "devicePublicKey": "$public",
  "wsPath": "/ui-panel"
}
JSON

keep "$dir/config/pelmora.conf.json" || cat > "$dir/config/pelmora.conf.json" <<JSON
{
  "host": "127.0.0.1",
  "port": $http_port,
  "staticDir": "$dir/www",
  "assetsDir": "$dir/project",
  "identityDocumentPath": "$dir/keys/identity.json",
  "deviceKeyPath": "$dir/keys/device.key",
  "logLevel": "info",
  "connectors": [
    {"id": "demo-tcp", "type": "tcp", "enabled": true, "options": {"host": "127.0.0.1", "port": $tcp_port}},
    {"id": "demo-mqtt", "type": "mqtt", "enabled": true, "options": {"host": "127.0.0.1", "port": $notice_port}}
  ]
}
JSON

# config_path names the file by the same absolute path that
# PELMORA_CONFIG_FILE gives both services (demo/supervise.py sets it): the
# admin compares the two as written.
keep "$dir/admin/admin-config.json" || (umask 077 && cat > "$dir/admin/admin-config.json" <<JSON
{
  "host": "127.0.0.1",
  "port": $admin_port,
  "admin_secret_file": "$dir/admin/secret",
  "project_dir": "$dir/project",
  "config_path": "$dir/config/pelmora.conf.json",
  "static_dir": "$repo/web-settings/dist",
  "restart_program": "$src/supervise.py",
  "restart_args": ["restart", "$dir"],
  "mqtt_host": "127.0.0.1",
  "mqtt_port": $notice_port
}
JSON
)
chmod 0600 "$dir/admin/admin-config.json" "$dir/admin/secret" "$dir/keys/broker-password"
echo "demo prepared in $dir"
