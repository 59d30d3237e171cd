#!/usr/bin/env bash
# Serves the gateway on this machine: installs what building and serving
# need (as root, or through sudo), builds the release preset and runs
# larkpost-host in the foreground; it prints where it serves, and Ctrl-C
# stops it. Arguments go to the host, e.g. scripts/serve.sh --listen 127.0.0.1:9000
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh serve
cmake --preset release >/dev/null
cmake --build --preset release --target larkpost larkpost-host
exec build/release/bin/larkpost-host "$@"
