#!/usr/bin/env bash
# The main job: a short quick start through the Python module, then a tour of the `lorimet`
# command on a throwaway data directory: the first data command starts the shared daemon, the
# next ones reuse it, and `lorimet stop` ends it; the demo plays last, on a store of its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
/usr/bin/python3 "$root/scripts/quickstart.py"

# A throwaway home, so nothing of the tour lands in the user's own data directory.
tour=$(mktemp -d)
export HOME=$tour XDG_DATA_HOME=$tour/data LORIMET_DATA_DIR=$tour/data/lorimet
# Whatever happens, the tour's daemon is stopped and its directory removed.
trap 'lorimet stop >/dev/null 2>&1 || true; rm -rf "$tour"' EXIT
cd "$tour"

show() { echo; printf "$ lorimet"; printf " %q" "$@"; echo; lorimet "$@"; }
echo
echo "== The lorimet command, through the shared daemon of $LORIMET_DATA_DIR"
show --version
show put greeting hello
show get greeting
show fork experiment
show --branch experiment put greeting "hello from a branch"
show --branch experiment get greeting
show get greeting
show --json branches
show stop
show stop
echo
echo "== With --ephemeral a command runs on its own throwaway in-memory store, no daemon"
show --ephemeral put greeting hello
show --ephemeral get greeting
echo "(nothing: the store of the put above is gone)"
echo
echo "== The demo: two fake clients share a project on a throwaway store with its own daemon"
show demo --fast --exit --no-open
