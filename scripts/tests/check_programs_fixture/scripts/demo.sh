#!/usr/bin/env bash
# A demo that runs the tree's programs from bin/; build/demo/lib/tests/x in a
# comment is no command.
demo_dir=$PWD/build/demo
programs=$demo_dir/bin
plugins=$demo_dir/lib/plugins
"$programs/tool" run
LD_LIBRARY_PATH=$plugins "$programs/tool" scan
python3 - <<'PY'
build/demo/lib/tests/helper
PY
