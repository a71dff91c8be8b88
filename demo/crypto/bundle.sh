#!/usr/bin/env bash
# Bundles the noble libraries installed by `npm ci` here into one ES module
# for the panel page, with their licences beside it. Usage: bundle.sh [OUT]
# (default ../www/vendor). The output depends only on package-lock.json.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../www/vendor}
mkdir -p "$out"
cd "$here"
node_modules/.bin/esbuild entry.js --bundle --format=esm --target=es2020 --legal-comments=eof --charset=utf8 \
  --log-level=warning --outfile="$out/noble.js"
{
  echo "noble.js bundles these packages, each under its own licence:"
  for p in ciphers curves hashes; do
    version=$(node -p "require('./node_modules/@noble/$p/package.json').version")
    printf '\n== @noble/%s %s\n\n' "$p" "$version"
    cat "node_modules/@noble/$p/LICENSE"
  done
} > "$out/LICENSE.txt"
