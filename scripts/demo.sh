#!/bin/bash
# The main job: installs what is missing, builds, and runs the command-line tool.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/build.sh" normal
tool="$top/build/lumoportmap"
for args in "--parse-ports=500-498" "--parse-ports=80,443-445" "--to-ports-string=80,82,83,90" \
            "--to-ports-string=8080,8081,8082"; do
  echo "\$ lumoportmap $args"
  "$tool" "$args"
done
