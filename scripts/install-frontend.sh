#!/usr/bin/env bash
# Installs the pages' npm packages from the committed lockfile, only when frontend/node_modules is
# missing or older than the lockfile. Never downloads a browser: the page tests use Debian's chromium.
set -euo pipefail
cd "$(dirname "$0")/../frontend"

if ! command -v npm >/dev/null 2>&1; then
  echo "install-frontend: npm is missing (Node.js 20 or newer is needed for the pages)" >&2
  exit 1
fi

# npm writes node_modules/.package-lock.json at the end of every install: it is the install stamp.
stamp=node_modules/.package-lock.json
if [ -f "$stamp" ] && [ ! package-lock.json -nt "$stamp" ]; then
  exit 0
fi

echo "install-frontend: npm ci in frontend/"
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
