#!/usr/bin/env bash
# Installs the pinned test-only npm packages (the MCP TypeScript SDK client, the reference
# memory server) into tests/node/node_modules, which git ignores. Runs again only when the
# lock file changed.
set -euo pipefail
dir=$(cd "$(dirname "$0")/../tests/node" && pwd)
stamp=$dir/node_modules/.lock-stamp
if [[ -f $stamp ]] && cmp -s "$stamp" "$dir/package-lock.json"; then
  exit 0
fi
command -v npm >/dev/null || { echo "node_deps: npm is missing (apt-get install nodejs npm)"; exit 1; }
npm ci --prefix "$dir" --no-audit --no-fund --loglevel=error
cp "$dir/package-lock.json" "$stamp"
