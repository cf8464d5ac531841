#!/usr/bin/env bash
# Prints the folder graph of src/ from its `#include "area/file.h"` lines and
# fails on an include that goes up the layer order below, or on a loop.
# Files directly in src/ (main and start-up) form the executable, above all.
# Usage: scripts/folder-graph.sh [repository root]
set -euo pipefail

root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
# Bottom-up; an area may include its own files and those of areas before it.
order=(common model slow media stream filters export update shell app)

cd "$root/src"
find . -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) -print | sort |
  while IFS= read -r file; do
    file="${file#./}"
    case "$file" in
      */*) from="${file%%/*}" ;;
      *) from="(executable)" ;;
    esac
    grep -oE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"/]+/[^"]+"' "$file" |
      sed -E 's/.*"([^"/]+)\/.*/\1/' |
      while IFS= read -r to; do
        [ "$to" = "$from" ] || printf '%s %s %s\n' "$from" "$to" "$file"
      done || true
  done |
  awk -v order="${order[*]}" '
    BEGIN {
      n = split(order, names, " ")
      for (i = 1; i <= n; i++) rank[names[i]] = i
      rank["(executable)"] = n + 1
    }
    {
      edge = $1 " -> " $2
      if (!(edge in seen)) { seen[edge] = 1; edges[++count] = edge; from[count] = $1; to[count] = $2 }
      if (!($1 in rank)) { unknown[$1] = $3 }
      else if (!($2 in rank)) { unknown[$2] = $3 }
      else if (rank[$2] >= rank[$1] && !(edge in reported)) {
        reported[edge] = 1
        bad[++nbad] = "upward include: " edge " (" $3 ")"
      }
    }
    END {
      print "folder graph (layer order: " order "):"
      for (r = n + 1; r >= 1; r--) {
        name = (r <= n) ? names[r] : "(executable)"
        line = ""
        for (i = 1; i <= count; i++)
          if (from[i] == name) line = line (line == "" ? "" : ", ") to[i]
        printf "  %-13s -> %s\n", name, (line == "" ? "(nothing)" : line)
      }
      for (u in unknown) bad[++nbad] = "folder not in the layer order: " u " (" unknown[u] ")"
      # A loop needs an edge that does not go down, so the checks above find
      # every loop; name the loops themselves too.
      for (i = 1; i <= count; i++)
        for (j = 1; j <= count; j++)
          if (from[i] == to[j] && to[i] == from[j] && from[i] < to[i])
            bad[++nbad] = "loop: " from[i] " <-> " to[i]
      for (i = 1; i <= nbad; i++) print "error: " bad[i] > "/dev/stderr"
      exit nbad > 0
    }'
