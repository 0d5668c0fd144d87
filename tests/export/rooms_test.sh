#!/bin/sh
# A room's internals (export/ROOM/*_internal.h) are included only by that
# room, its tests and the export entry (export/mcard.cc and the tests beside
# it); everyone else goes through the room's public headers, so a room can
# change its internals without reading the other rooms.
# Usage: rooms_test.sh SOURCE_DIR
set -eu
cd "$1"
bad=$(grep -rnoE '#include "export/[a-z_]+/[a-z_0-9]+_internal\.h"' \
        core platform storage media export browser shell tools tests bench 2>/dev/null |
      while IFS=: read -r file line inc; do
        room=$(echo "$inc" | sed -E 's|#include "export/([a-z_]+)/.*|\1|')
        case "$file" in
          export/"$room"/* | tests/export/"$room"/*) ;;
          export/*/* | tests/export/*/*) echo "$file:$line: $inc" ;;
          export/* | tests/export/*) ;;
          *) echo "$file:$line: $inc" ;;
        esac
      done)
if [ -n "$bad" ]; then
  echo "includes of another room's internals:" >&2
  echo "$bad" >&2
  exit 1
fi
