#!/usr/bin/env python3
"""The HIDL interface generator's front end: it reads the method table,
checks it, and prints each interface's rows in one canonical form, whose
SHA-256 is the interface's digest.

  hidlgen.py check TABLE
  hidlgen.py canonical TABLE PACKAGE@VERSION::INTERFACE
  hidlgen.py digest TABLE PACKAGE@VERSION::INTERFACE
  hidlgen.py types TABLE PACKAGE@VERSION OUTDIR
  hidlgen.py interfaces TABLE PACKAGE@VERSION OUTDIR
  hidlgen.py unmodelled TABLE PACKAGE@VERSION OUTDIR

"types" writes the package's types.h and types.cpp under OUTDIR, an
existing folder, in the folder its name gives there
(android/hardware/wifi/supplicant/1.0/), touching a file only when its text
changes; "interfaces" writes there one header per
interface (I<Name>.h: interface class, proxy, stub, wrapper) and
interfaces.cpp; "unmodelled" writes there unmodelled.h, test support: servers
that answer every method of the package's interfaces as unmodelled.

Exit status 0 done; 1 an output could not be written (OUTDIR missing
included: it is not made); 2 the command line is
wrong, the table is missing, unreadable, larger than 1 MiB or fails a check
("hidlgen: TABLE:LINE: message" on standard error), or two outputs are one
file, or an output is the table. The outputs of a run are written all or
none: each goes to a temporary file beside it, and they are renamed into
place once all are written. A new file gets the mode 0666 less the umask,
a replaced one keeps its mode. Interrupted (SIGINT, SIGTERM), it removes its
temporary files and ends by the signal. The table's model and checks are in
table.py, the C++ of types in types_writer.py, that of interfaces in
interfaces.py. Standard library only, and deterministic.
"""

import binascii
import hashlib
import os
import signal
import stat
import sys

# The build runs the generator from the checkout, which stays as it was.
sys.dont_write_bytecode = True

from interfaces import Emitter, unmodelled
from table import TableError, folder_of, load
from types_writer import TypesWriter

# Each command's arguments after the command's name.
COMMANDS = {
    "check": "TABLE",
    "canonical": "TABLE PACKAGE@VERSION::INTERFACE",
    "digest": "TABLE PACKAGE@VERSION::INTERFACE",
    "types": "TABLE PACKAGE@VERSION OUTDIR",
    "interfaces": "TABLE PACKAGE@VERSION OUTDIR",
    "unmodelled": "TABLE PACKAGE@VERSION OUTDIR",
}


class Refusal(Exception):
    """A run that stops with a message and an exit status."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


# The temporary files made so far and not yet renamed; an interruption
# removes them.
TEMPORARIES = []
INTERRUPTIONS = {signal.SIGINT, signal.SIGTERM}


def remove_temporaries():
    while TEMPORARIES:
        try:
            os.unlink(TEMPORARIES.pop())
        except OSError:
            pass


def interrupted(signum, frame):
    """Removes the temporaries, then ends by the signal as if it had not
    been caught."""
    remove_temporaries()
    signal.signal(signum, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signum})
    os.kill(os.getpid(), signum)


def remove_temporaries_when_interrupted():
    # A signal ignored by whoever started us (a background job's SIGINT)
    # stays ignored.
    for signum in INTERRUPTIONS:
        if signal.getsignal(signum) != signal.SIG_IGN:
            signal.signal(signum, interrupted)


class Uninterrupted:
    """Holds SIGINT and SIGTERM back while the list of temporaries and the
    files on disk disagree, so an interruption never leaves one behind."""

    def __enter__(self):
        self.mask = signal.pthread_sigmask(signal.SIG_BLOCK, INTERRUPTIONS)

    def __exit__(self, *exc):
        signal.pthread_sigmask(signal.SIG_SETMASK, self.mask)


def holds_text(path, data):
    """Whether the regular file holds exactly data; reads at most one byte
    more than that."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return False
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            return False
        return f.read(len(data) + 1) == data


def identity(path):
    """What two names of one file share: its device and inode when it is
    there, else the path its links lead to."""
    try:
        st = os.stat(path)
        return (st.st_dev, st.st_ino)
    except OSError:
        return os.path.realpath(path)


def outputs_of(files, inputs):
    """(path, target, data) for each output, target being where its links
    lead: only a regular file is replaced, and no two outputs, nor an output
    and an input, may be one file. Checked before anything is written."""
    seen = {identity(path): path for path in inputs}
    outputs = []
    for path, text in files:
        target = os.path.realpath(path)
        if os.path.lexists(target) and not os.path.isfile(target):
            raise Refusal(1, "%s: not a regular file" % path)
        key = identity(target)
        if key in seen:
            other = seen[key]
            if other in inputs:
                raise Refusal(2, "%s: is the input %s" % (path, other))
            raise Refusal(2, "%s: is one file with %s" % (path, other))
        seen[key] = path
        outputs.append((path, target, text.encode("utf-8")))
    return outputs


def write_temporary(path, target, data):
    """A new file beside target holding data, with target's mode when it is
    there (0666 less the umask otherwise); its name is in TEMPORARIES."""
    folder, base = os.path.split(target)
    try:
        os.makedirs(folder, exist_ok=True)
        mode = stat.S_IMODE(os.stat(target).st_mode) if os.path.exists(target) else None
    except OSError as e:
        raise Refusal(1, "%s: %s" % (e.filename or path, e.strerror))
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    while True:
        temporary = os.path.join(folder, "%s.%s.tmp" % (base, binascii.hexlify(os.urandom(6)).decode()))
        try:
            with Uninterrupted():
                fd = os.open(temporary, flags, 0o666)
                TEMPORARIES.append(temporary)
            break
        except FileExistsError:
            continue
        except OSError as e:
            raise Refusal(1, "%s: %s" % (path, e.strerror))
    try:
        with os.fdopen(fd, "wb") as f:
            if mode is not None:
                os.fchmod(f.fileno(), mode)
            f.write(data)
    except OSError as e:
        raise Refusal(1, "%s: %s" % (path, e.strerror or "a write failed"))
    return temporary


def write_outputs(files, inputs):
    """Writes each (path, text) whole, touching only a file whose text
    changes: all are written to temporaries first, then renamed together."""
    outputs = [(p, t, d) for p, t, d in outputs_of(files, inputs) if not holds_text(t, d)]
    try:
        written = [(path, write_temporary(path, target, data), target) for path, target, data in outputs]
        with Uninterrupted():
            for path, temporary, target in written:
                try:
                    os.replace(temporary, target)
                except OSError as e:
                    raise Refusal(1, "%s: %s" % (path, e.strerror))
                TEMPORARIES.remove(temporary)
    finally:
        remove_temporaries()


def read_table(path):
    try:
        return load(path)
    except IsADirectoryError:
        raise Refusal(2, "%s: is a folder, not a file" % path)
    except OSError as e:
        raise Refusal(2, "%s: %s" % (path, e.strerror))
    except UnicodeDecodeError:
        raise Refusal(2, "%s: not a text file" % path)
    except TableError as e:
        where = path if e.line is None else "%s:%d" % (path, e.line)
        raise Refusal(2, "%s: %s" % (where, e))


def package_of(table, name, path):
    if name not in table.packages:
        raise Refusal(2, "no package %s in %s" % (name, path))
    return table.packages[name]


def output_folder(path):
    """OUTDIR as the command line names it: a folder that is there. The
    package's folders are made beneath it; OUTDIR itself never is, so a
    mistyped path fails instead of growing a tree somewhere else."""
    if not os.path.isdir(path):
        raise Refusal(1, "%s: %s" % (path, "not a folder" if os.path.lexists(path) else "no such folder"))
    return path


def generate(command, table, argv):
    """The files a generating command writes: (path, text) pairs."""
    package = package_of(table, argv[3], argv[2])
    folder = os.path.join(output_folder(argv[4]), folder_of(argv[3]))
    if command == "types":
        writer = TypesWriter(table, package)
        return [(folder + "/types.h", writer.header()), (folder + "/types.cpp", writer.source())]
    if command == "unmodelled":
        return [(folder + "/unmodelled.h", unmodelled(table, package))]
    emitter = Emitter(table, package)
    try:
        files = [("%s/%s.h" % (folder, n), emitter.header(package.interfaces[n])) for n in package.order]
        return files + [(folder + "/interfaces.cpp", emitter.source())]
    except ValueError as e:
        raise Refusal(2, "%s: %s" % (argv[2], e))


def run(argv):
    # No command takes an option.
    for arg in argv[1:]:
        if arg.startswith("-") and arg != "-":
            raise Refusal(2, "unknown option %s" % arg)
    command = argv[1]
    if command not in COMMANDS:
        raise Refusal(2, "unknown command \"%s\" (%s)" % (command, ", ".join(COMMANDS)))
    if len(argv) - 2 != len(COMMANDS[command].split()):
        raise Refusal(2, "%s takes %s" % (command, COMMANDS[command]))
    table = read_table(argv[2])
    if command in ("types", "interfaces", "unmodelled"):
        write_outputs(generate(command, table, argv), [argv[2]])
    elif command != "check":
        try:
            text = table.canonical(table.interface(argv[3]))
        except KeyError:
            raise Refusal(2, "no interface %s in %s" % (argv[3], argv[2]))
        if command == "digest":
            text = hashlib.sha256(text.encode("utf-8")).hexdigest() + "\n"
        sys.stdout.write(text)


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    if argv[1] in ("--help", "-h"):
        sys.stdout.write(__doc__)
        return 0
    try:
        run(argv)
        sys.stdout.flush()
    except Refusal as e:
        sys.stderr.write("hidlgen: %s\n" % e)
        return e.status
    except OSError as e:
        sys.stderr.write("hidlgen: cannot write the standard output: %s\n" % e.strerror)
        return 1
    return 0


if __name__ == "__main__":
    remove_temporaries_when_interrupted()
    sys.exit(main(sys.argv))
