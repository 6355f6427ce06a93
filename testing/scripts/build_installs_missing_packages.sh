#!/usr/bin/env bash
# scripts/build on a machine that lacks packages installs them before it configures. A copy of
# the scripts runs with stand-ins for dpkg-query (nothing installed), apt-get and cmake that
# only record their calls: nothing is installed or built.
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
root=$(mktemp -d "${TMPDIR:-/tmp}/zr-build-deps.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/tree/scripts" "$root/bin"
cp "$src/scripts/build" "$src/scripts/install-deps" "$root/tree/scripts/"
log="$root/calls"
for tool in apt-get cmake; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$log" >"$root/bin/$tool"
done
printf '#!/bin/sh\nexit 1\n' >"$root/bin/dpkg-query"
printf '#!/bin/sh\n"$@"\n' >"$root/bin/sudo"
printf '#!/bin/sh\nexit 0\n' >"$root/bin/node"
chmod +x "$root/bin/"*
env -u ZR_DEPS_READY PATH="$root/bin:$PATH" BUILD_DIR="$root/out" "$root/tree/scripts/build" >/dev/null
first_install=$(grep -n "^apt-get install" "$log" | head -1 | cut -d: -f1 || true)
first_cmake=$(grep -n "^cmake" "$log" | head -1 | cut -d: -f1 || true)
if [ -z "$first_install" ] || [ -z "$first_cmake" ] || [ "$first_install" -gt "$first_cmake" ]; then
  echo "scripts/build did not install the missing packages before configuring:" >&2
  cat "$log" >&2
  exit 1
fi
grep -q '^apt-get install .*libboost1.81-dev' "$log" || { echo "Boost was not asked for" >&2; cat "$log" >&2; exit 1; }
echo "ok"
