#!/usr/bin/env bash
# `make demo`: prepares DIR and runs the demo in the foreground, the gateway
# and pelmora-admin side by side under demo/supervise.py, until Ctrl-C.
# PELMORA_DEMO_SERVER and PELMORA_DEMO_ADMIN name the two programs (default:
# build/bin of this repository). The banner at the end of the start says
# where the admin secret in force is: DIR/admin/secret, the first one, until
# one stored through the settings page takes its place at the next run.
set -euo pipefail
dir=${1:?usage: run.sh DIR}
src=$(cd "$(dirname "$0")" && pwd)
"$src/prepare.sh" "$dir"
# Colour codes are for a person at a terminal; a file or a pipe gets plain lines.
[ -t 1 ] || export NO_COLOR=1
exec "$src/supervise.py" run "$dir"
