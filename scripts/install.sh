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

# The `lorimet` command: a launcher run by the real interpreter (never a shim), replaced
# atomically so a command running meanwhile never reads half a file.
python=$(/usr/bin/python3 -c 'import sys; print(sys.executable)')
bin=${LORIMET_BIN_DIR:-/usr/local/bin}
mkdir -p "$bin"
tmp=$(mktemp "$bin/.lorimet.XXXXXX")
cat >"$tmp" <<LAUNCHER
#!$python
# The lorimet command: runs the installed package's own entry, so there is one command surface.
import os
import signal
import sys

# Ctrl-C ends the command at once, as it would any program, wherever it is blocked.
signal.signal(signal.SIGINT, signal.SIG_DFL)

import _lorimet

status = _lorimet.run_cli(sys.argv)
# The command wrote its own output; a reader that closed standard output must not turn the
# exit into a traceback or another status.
for stream in (sys.stdout, sys.stderr):
    try:
        stream.flush()
    except Exception:
        pass
os._exit(status)
LAUNCHER
chmod 0755 "$tmp"
mv -f "$tmp" "$bin/lorimet"
