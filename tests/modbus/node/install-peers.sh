#!/usr/bin/env bash
# Installs npm's modbus-serial (tests/modbus/node's lock file, without the optional serial port
# bindings) into DIR/node_modules for the remote I/O test that plays the device with it. Run by
# CTest before test_modbus; exits 0 when npm is missing or fails, and the test then skips,
# saying why. Usage: install-peers.sh DIR
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
dest="$1"
mkdir -p "$dest"
if [[ -f "$dest/node_modules/modbus-serial/package.json" ]] && cmp -s "$here/package-lock.json" "$dest/package-lock.json"; then
  exit 0
fi
if ! command -v npm >/dev/null; then
  echo "install-peers: npm is not installed; the modbus-serial device test will skip"
  exit 0
fi
cp "$here/package.json" "$here/package-lock.json" "$dest/"
cd "$dest"
if ! timeout 240 npm ci --omit=optional --no-audit --no-fund --loglevel=error --fetch-retries=1; then
  echo "install-peers: npm ci failed; the modbus-serial device test will skip"
  rm -rf node_modules
fi
exit 0
