#!/bin/bash
# The main job: installs what is missing, builds, and runs the library and its command on the
# simulated home network (network namespaces with miniupnpd; needs root). The steps and what
# each shows are in tools/homenet-demo/homenet.sh and the README.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/build.sh" normal
# The library starts and stops the rule daemons by name, which reaches every process of that
# name on the machine: the demo waits for tests that do the same (they hold this lock).
exec flock /run/lock/lumoportmap-daemon-names.lock bash "$top/tools/homenet-demo/homenet.sh" "$top/build"
