#!/usr/bin/env bash
# Builds the pages (frontend/dist) unless the last build is newer than every page source, so the
# C++ build's embedding step and `make test`'s pages phase share one build per change.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root/frontend"
# One page build at a time per clone: the host build and the Windows build embed the same pages
# and may both get here at once.
exec 9>"${TMPDIR:-/tmp}/drovelith-pages-$(echo "$root" | sha256sum | cut -c1-16).lock"
flock 9
# The stamp sits outside dist/, which the page build empties: a build run by hand keeps it valid.
stamp=node_modules/.cache/drovelith-pages-stamp
if [[ -f $stamp && -f dist/sidebar.html ]] && [[ -z $(find src public build *.html *.json *.ts -newer "$stamp" -print -quit 2>/dev/null) ]]; then
  exit 0
fi
bash "$root/scripts/install-frontend.sh" >&2
npm run build >&2
mkdir -p "$(dirname "$stamp")"
touch "$stamp"
