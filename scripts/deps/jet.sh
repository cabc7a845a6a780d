#!/usr/bin/env bash
# Installs the npm package mdb-reader (pinned by the lockfile) that the Jet
# tests use as an independent reader.  Idempotent: does nothing once installed.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
js="$here/export/jet/tests/js"
if [[ -f "$js/node_modules/mdb-reader/package.json" ]]; then
  exit 0
fi
if ! command -v npm >/dev/null; then
  echo "jet.sh: npm not found; the mdb-reader checks in jet_tests will be skipped" >&2
  exit 0
fi
(cd "$js" && npm ci --no-audit --no-fund --loglevel=error)
