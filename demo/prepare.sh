#!/usr/bin/env bash
# Prepares a demo directory for pelmora-server: a device key generated on
# first run (never committed), an identity document, a configuration file on
# 127.0.0.1:8080, the bundled demo project and a placeholder front end.
set -euo pipefail
dir=${1:?usage: prepare.sh DIR}
src=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir/config" "$dir/www" "$dir/keys"
dir=$(cd "$dir" && pwd)

if [ ! -s "$dir/keys/device.key" ]; then
  umask 077
  openssl genpkey -algorithm ed25519 -out "$dir/keys/device.key"
  umask 022
fi
if [ ! -s "$dir/keys/identity.json" ]; then
  id=$(cat /proc/sys/kernel/random/uuid)
  printf '{\n  "device_id": "%s",\n  "name": "pelmora demo gateway"\n}\n' "$id" > "$dir/keys/identity.json"
fi

rm -rf "$dir/project"
cp -r "$src/project" "$dir/project"

if [ ! -s "$dir/www/index.html" ]; then
  cat > "$dir/www/index.html" <<'HTML'
<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>pelmora</title></head>
<body><h1>pelmora gateway</h1><p>Panels connect over WebSocket on /ui-panel, /ws, /ui or /web-client.</p></body></html>
HTML
fi

cat > "$dir/config/pelmora.conf.json" <<JSON
{
  "host": "127.0.0.1",
  "port": 8080,
  "staticDir": "$dir/www",
  "assetsDir": "$dir/project",
  "identityDocumentPath": "$dir/keys/identity.json",
  "deviceKeyPath": "$dir/keys/device.key",
  "logLevel": "info"
}
JSON
echo "demo prepared in $dir"
