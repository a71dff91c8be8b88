#!/usr/bin/env bash
# make test-network: every scenario of tests/network at once, each a pytest
# of its own on test hosts of its own, against the gateway binary given;
# then the figures they measured, and the whole output of any that failed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d /tmp/pelmora-network.XXXXXX)
trap 'rm -rf "$out"' EXIT
export PELMORA_SERVER=${1:?usage: run.sh PELMORA_SERVER} PELMORA_NETWORK_FIGURES=$out/figures PYTHONDONTWRITEBYTECODE=1
declare -A pids
for test in "$here"/test_*.py; do
  name=$(basename "$test" .py)
  /usr/bin/python3 -m pytest -q -p no:cacheprovider "$test" >"$out/$name.log" 2>&1 &
  pids[$name]=$!
done
failed=()
for name in "${!pids[@]}"; do
  wait "${pids[$name]}" || failed+=("$name")
done
for name in "${failed[@]}"; do
  echo "== $name failed:"
  cat "$out/$name.log"
done
[ -f "$out/figures" ] && sort "$out/figures"
echo "network scenarios: $(( ${#pids[@]} - ${#failed[@]} )) of ${#pids[@]} passed"
[ ${#failed[@]} -eq 0 ]
