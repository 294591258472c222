#!/usr/bin/env bash
# Runs a test binary as the user nobody (a copy in /tmp, which nobody can
# read), to show that the umockdev tests need no root. Skipped (77) when not
# root or without setpriv.
set -euo pipefail
binary=$1
shift
if [[ $(id -u) -ne 0 ]] || ! command -v setpriv >/dev/null; then
  echo "skipped: needs root and setpriv to change to nobody"
  exit 77
fi
dir=$(mktemp -d /tmp/ovu-unprivileged.XXXXXX)
trap 'rm -rf "$dir"' EXIT
cp "$binary" "$dir/"
chmod 755 "$dir" "$dir/$(basename "$binary")"
cd "$dir"
exec setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env \
  "$dir/$(basename "$binary")" "$@"
