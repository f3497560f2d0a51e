#!/usr/bin/env bash
# The main job: a short quick start through the Python module, then a tour of the `lorimet`
# command. The tour keeps to what runs without the shared daemon, which is not built yet: every
# data command with --ephemeral works on its own throwaway in-memory store.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
/usr/bin/python3 "$root/scripts/quickstart.py"

# A throwaway home, so nothing of the tour lands in the user's own data directory.
tour=$(mktemp -d)
trap 'rm -rf "$tour"' EXIT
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
echo "Not in this build yet: \`lorimet put\` and \`lorimet get\` through the shared daemon, and"
echo "\`lorimet stop\`; they answer with one line saying so:"
show put greeting hello || true
