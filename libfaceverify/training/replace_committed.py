#!/usr/bin/env -S --block-signal=INT python3
"""Puts the files of a new model set in place of the committed ones, all or
none (retrain.sh's last step):

  replace_committed.py NEW TARGET [NEW TARGET]...

Each NEW is read whole and written into a temporary beside its TARGET; the
temporaries are renamed over the targets only once every one is written,
with interrupts held off while they are (platform/python/run_files.py). A
failure or an interrupt leaves every TARGET as it was, and no temporary.
Exits 0; 1 after "replace_committed.py: cannot read PATH: REASON" or "...
cannot write PATH: REASON"; 2 for a wrong command line, or two of the files
named that are one.
"""

import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "platform", "python"))
import program_start  # noqa: E402

if __name__ == "__main__":
    # An interrupt while the modules load ends the run without a traceback.
    program_start.start()

import run_files  # noqa: E402

TOOL = "replace_committed.py"


def fail(status, text):
    print("%s: %s" % (TOOL, text), file=sys.stderr)
    return status


def main(argv):
    pairs = argv[1:]
    if not pairs or len(pairs) % 2:
        return fail(2, "usage: %s NEW TARGET [NEW TARGET]..." % TOOL)
    run = run_files.RunFiles()
    for new, target in zip(pairs[0::2], pairs[1::2]):
        run.input(new, "new file")
        run.output(target, "committed file")
    refused = run.check()
    if refused:
        return fail(*refused)
    try:
        for n, new in enumerate(pairs[0::2]):
            try:
                with open(new, "rb") as f:
                    data = f.read()
            except OSError as e:
                return fail(1, "cannot read %s: %s" % (new, e.strerror or e))
            run.write(n, lambda out: out.write(data))
        run.finish()
    except run_files.WriteFailed as failed:
        return fail(1, str(failed))
    return 0


if __name__ == "__main__":
    run_files.handle_interrupts()
    program_start.run(TOOL, main, sys.argv)
