#!/usr/bin/env bash
# Set-up, build, and the system's main road on simulated devices.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "built; the daemons' road is added as they land"
