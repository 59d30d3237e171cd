#!/usr/bin/env bash
# Serves the gateway on this machine: installs what is missing, builds the
# release preset and runs larkpost-host in the foreground (Ctrl-C stops it).
# Extra arguments go to the host, e.g. scripts/serve.sh --listen 127.0.0.1:9000
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target larkpost larkpost-host

listen="127.0.0.1:8080"
mount="/larkpost.dll"
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[i]}" in
    --listen) listen="${args[i + 1]:-$listen}" ;;
    --listen=*) listen="${args[i]#--listen=}" ;;
    --mount) mount="${args[i + 1]:-$mount}" ;;
    --mount=*) mount="${args[i]#--mount=}" ;;
  esac
done
echo
echo "  Open http://${listen}${mount} in a browser. Ctrl-C stops the server."
echo
exec build/release/bin/larkpost-host "$@"
