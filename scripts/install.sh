#!/usr/bin/env bash
# Installs the extension module where /usr/bin/python3 and the first python3 on PATH import it.
set -euo pipefail
build=$1
module=$(ls "$build"/python/_lorimet*.so)
declare -A seen=()
for py in /usr/bin/python3 "$(command -v python3 || true)"; do
  [[ -x $py ]] || continue
  # A pyenv shim is not an interpreter: ask it for the real one.
  real=$("$py" -c 'import sys; print(sys.executable)')
  [[ -n ${seen[$real]:-} ]] && continue
  seen[$real]=1
  dest=$("$real" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')
  mkdir -p "$dest"
  install -m 0755 "$module" "$dest/_lorimet.abi3.so.tmp"
  mv -f "$dest/_lorimet.abi3.so.tmp" "$dest/_lorimet.abi3.so"
done
