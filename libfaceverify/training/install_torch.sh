#!/bin/sh
# Installs Debian's python3-torch for the face verification trainer when it is
# missing. Developer machines only: nothing in the build or the tests needs it.
# The trainer runs under Debian's own interpreter (/usr/bin/python3), where
# the package lands, whatever python3 comes first on the PATH.
set -e
PY=/usr/bin/python3
if "$PY" -c 'import torch' 2>/dev/null; then
  "$PY" -c 'import torch; print("torch", torch.__version__, "already installed")'
  exit 0
fi
SUDO=
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
$SUDO apt-get install -y --no-install-recommends python3-torch || {
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends python3-torch
}
"$PY" -c 'import torch; print("torch", torch.__version__, "installed")'
