#!/usr/bin/env -S --block-signal=INT python3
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
that answer every method of the package's interfaces as unmodelled. IBase
is the runtime's own: nothing is generated for it, so the base package
android.hidl.base@1.0 has nothing to generate. The files it writes are its
own: a symbolic link (or a FIFO, a folder) at one of their names is refused
and left as it is; the package's folder, or one above it, may be a link to
where the user keeps the code. A rerun leaves one set: each command keeps in
the package's folder the record of the files it wrote there
(.written-by-hidlgen-COMMAND, the C++ tools' format), written with them, and
removes those the earlier record names and it does not write now, such as
the header of an interface the table no longer has, when they are still
regular files and not the table; the folder's other files stay, whatever
their names and first lines, and a folder written before records were kept
loses nothing.

Exit status 0 done; 1 an output could not be written, is a link or the
like, a package's folder could not be made ("cannot make the folder PATH:
REASON"), or an earlier file could not be removed (OUTDIR missing included:
it is not made); 2 the command line is wrong (an empty OUTDIR too), the table is
missing, unreadable, larger than 1 MiB or fails a check ("hidlgen:
TABLE:LINE: message" on standard error), the package has nothing of the
command's to generate, two outputs are one file, or an output is the
table; nothing is made then. The outputs of a run are written all or none:
each goes to a temporary file beside it, they are renamed into place once
all are written, with the record, and the earlier files the run no longer
writes are removed in that step: a run that fails or is interrupted before
it leaves the earlier set whole. A new file gets the mode 0666 less the umask, a
replaced one keeps its mode. Interrupted (SIGINT, SIGTERM, SIGHUP) from its
first line on, its modules loading too, it removes its temporary files and
the folders it made that are still empty, and ends by the signal (the
tools' shared file layer, platform/python/run_files.py). What it prints on
standard output that does not reach it (`canonical ... | head -c0`, `>&-`)
ends the run with "hidlgen: cannot write the standard output: REASON" and
status 1; nothing printed, nothing lost (platform/python/program_start.py).
The table's model
and checks are in table.py, the C++ of types in types_writer.py, that of
interfaces in interfaces.py. Standard library only, and deterministic.
"""

import os
import sys

# The generator's modules are read from the checkout, which the run leaves as
# it found it (no __pycache__).
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "platform", "python"))
import program_start  # noqa: E402

if __name__ == "__main__":
    # Before anything else loads: an interrupt ends the run without a
    # traceback, the standard descriptors are held, and a lost standard
    # output ends the run with its line. Until the file layer takes over
    # (run_files.handle_interrupts, below) nothing of the run is on disk.
    program_start.start()

import hashlib  # noqa: E402
import stat  # noqa: E402

import run_files  # noqa: E402
from interfaces import Emitter, unmodelled
from table import PACKAGE_FILES, TableError, folder_of, load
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


def write_outputs(files, table_path, folder, command):
    """Writes each (path, text) whole, touching only a file whose text
    changes: all go to temporaries first, then are renamed together with the
    command's record of them in folder, and the files its earlier record
    names that are none of these are removed with them; a link at an
    output's name, two outputs that are one file, or an output that is the
    table, are refused before any is written."""
    run = run_files.RunFiles()
    run.input(table_path, "method table")
    run.folder(folder, "hidlgen " + command)
    outputs = [(run.member(path, "generated " + os.path.basename(path)), path, text.encode("utf-8"))
               for path, text in files]
    refused = run.check()
    if refused:
        raise Refusal(*refused)
    try:
        for n, path, data in outputs:
            if not holds_text(os.path.realpath(path), data):
                run.write(n, lambda f, data=data: f.write(data))
        run.finish()
    except run_files.WriteFailed as e:
        raise Refusal(1, str(e))


def read_table(path):
    try:
        return load(path)
    except OSError as e:
        raise Refusal(2, program_start.read_error(path, e))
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
    mistyped path fails instead of growing a tree somewhere else, and an
    empty name (a script's unset variable) names none."""
    if not path:
        raise Refusal(2, "OUTDIR: the folder's name is empty")
    if not os.path.isdir(path):
        raise Refusal(1, "%s: %s" % (path, "not a folder" if os.path.lexists(path) else "no such folder"))
    return path


def nothing_to_generate(command, table, package):
    """Why the command would write nothing for the package; None when it
    writes something. The root interface, IBase, is the runtime's own: no
    code is generated for it, so the base package has none. A package's
    types.h is written, empty or not, for its interfaces' headers."""
    own = [package.interfaces[n] for n in package.order if package.interfaces[n].parent is not None]
    if command == "types" and not (package.types or package.structs or own):
        what = "type, struct or interface"
    elif command == "interfaces" and not own:
        what = "interface"
    elif command == "unmodelled" and not any(Emitter(table, package).all_methods(i) for i in own):
        what = "interface with methods"
    else:
        return None
    root = " (IBase is the runtime's own)" if len(own) < len(package.order) else ""
    return "%s has no %s to generate%s" % (package.name, what, root)


def texts_of(command, table, package, table_path):
    """The files of a generating command, as (name, text) pairs."""
    names = PACKAGE_FILES[command]
    if command == "types":
        writer = TypesWriter(table, package)
        return list(zip(names, (writer.header(), writer.source())))
    if command == "unmodelled":
        return list(zip(names, (unmodelled(table, package),)))
    emitter = Emitter(table, package)
    try:
        files = [(n + ".h", emitter.header(package.interfaces[n])) for n in package.order]
        return files + list(zip(names, (emitter.source(),)))
    except ValueError as e:
        raise Refusal(2, "%s: %s" % (table_path, e))


def generate(command, table, argv):
    """The package's folder and the files a generating command writes there:
    (folder, [(path, text)]). Every refusal comes before the package's
    folders are made."""
    package = package_of(table, argv[3], argv[2])
    refusal = nothing_to_generate(command, table, package)
    if refusal:
        raise Refusal(2, refusal)
    folder = os.path.join(output_folder(argv[4]), folder_of(argv[3]))
    texts = texts_of(command, table, package, argv[2])
    try:
        run_files.make_folders(folder)
    except OSError as e:
        raise Refusal(1, "cannot make the folder %s: %s" % (e.filename or folder, run_files.folder_error(e)))
    return folder, [(os.path.join(folder, name), text) for name, text in texts]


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
        folder, files = generate(command, table, argv)
        write_outputs(files, argv[2], folder, command)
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
    except Refusal as e:
        sys.stderr.write("hidlgen: %s\n" % e)
        return e.status
    return 0


if __name__ == "__main__":
    run_files.handle_interrupts()
    program_start.run("hidlgen", main, sys.argv)
