#!/usr/bin/env bash
# Prepares a demo directory for pelmora-server: a device key generated on
# first run (never committed, never printed), an identity document, a
# configuration on 127.0.0.1:8080 with a TCP controller connector on
# 127.0.0.1:5580, the bundled demo project, and the demo panel page pinned
# to the device's public key.
set -euo pipefail
dir=${1:?usage: prepare.sh DIR}
src=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir/config" "$dir/www" "$dir/keys"
dir=$(cd "$dir" && pwd)

if [ ! -s "$dir/keys/device.key" ]; then
  (umask 077 && openssl genpkey -algorithm ed25519 -out "$dir/keys/device.key")
fi
if [ ! -s "$dir/keys/identity.json" ]; then
  id=$(cat /proc/sys/kernel/random/uuid)
  printf '{\n  "device_id": "%s",\n  "name": "pelmora demo gateway"\n}\n' "$id" > "$dir/keys/identity.json"
fi

rm -rf "$dir/project"
cp -r "$src/project" "$dir/project"

# The page, and the pinning step: the raw Ed25519 public key is the last 32
# bytes of its DER form.
cp "$src/www/index.html" "$src/www/panel.js" "$src/www/panel.css" "$dir/www/"
public=$(openssl pkey -in "$dir/keys/device.key" -pubout -outform DER | tail -c 32 | base64 -w0)
cat > "$dir/www/settings.json" <<JSON
{
  "devicePublicKey": "$public",
  "wsPath": "/ui-panel"
}
JSON

cat > "$dir/config/pelmora.conf.json" <<JSON
{
  "host": "127.0.0.1",
  "port": 8080,
  "staticDir": "$dir/www",
  "assetsDir": "$dir/project",
  "identityDocumentPath": "$dir/keys/identity.json",
  "deviceKeyPath": "$dir/keys/device.key",
  "logLevel": "info",
  "connectors": [
    {"id": "demo-tcp", "type": "tcp", "enabled": true, "options": {"host": "127.0.0.1", "port": 5580}}
  ]
}
JSON
echo "demo prepared in $dir"
