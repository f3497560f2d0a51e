#!/usr/bin/env bash
# The main job: a short quick start through the Python module, then a tour of the `lorimet`
# command: data commands on throwaway in-memory stores (--ephemeral), then through the shared
# daemon that the first of them starts, and `lorimet stop`.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
/usr/bin/python3 "$root/scripts/quickstart.py"

# A throwaway home, so nothing of the tour lands in the user's own data directory.
tour=$(mktemp -d)
trap 'lorimet stop >/dev/null 2>&1 || true; rm -rf "$tour"' EXIT
export HOME=$tour XDG_DATA_HOME=$tour/data
cd "$tour"

show() { echo; echo "\$ lorimet $*"; lorimet "$@"; }
echo
echo "== The lorimet command (each --ephemeral command starts from an empty store)"
show --version
show --ephemeral put greeting hello
show --ephemeral get greeting
echo "(nothing: the store of the put above is gone)"
show --ephemeral fork experiment
show --json --ephemeral branches
echo
echo "== Through the shared daemon of the data directory (the first command starts it)"
show put greeting hello
show get greeting
show stop
