#!/usr/bin/env bash
# The main job: a short quick start through the Python module.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exec /usr/bin/python3 "$root/scripts/quickstart.py"
