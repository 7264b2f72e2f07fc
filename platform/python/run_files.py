"""Every file one run of a Python tool reads and writes, named before the
work, as the C++ tools name theirs (platform/run_files.h):

- two outputs that are one file (by name, or after links the same file) are
  refused, and so is an output that is one of the inputs unless both are of
  one kind (an edit in place, such as going on from a checkpoint into
  itself);
- each output is written into a temporary file beside it, made exclusively
  (never through a link planted at its name) with the modes the umask gives
  (a replaced file keeps its own),
  and the temporaries are renamed over the outputs only when every one is
  written, with interrupts held off while they are: a run that fails or is
  interrupted leaves every output as it was;
- SIGINT, SIGTERM and SIGHUP remove every temporary of the process, then take
  their default action (no traceback); so does the process's end;
- the folders made for a run's outputs (make_folders) that are still empty
  then go with the temporaries, so a run that wrote nothing into them
  leaves none;
- the files of a set the tool writes into a folder (member) are the tool's
  own, under names it chose: a symbolic link, a FIFO or a folder at such a
  name is the user's and is refused before anything is written, left as it
  is with whatever it points to; only an output the user names is written
  through a link, into its target; two members are one file only when they
  are one name (hard links of one another are renamed over one by one and
  lose nothing);
- a run that writes such a set names the folder and who writes it (folder),
  and keeps there a record of what it put in place, in the C++ tools'
  format and by their rules, which platform/include/platform/run_files.h
  writes once: "FOLDER/.written-by-WRITER", its first line
  record_mark(writer), then "DEVICE INODE BYTES MTIME_NS NAME" for each file
  the run wrote (or found in place as the earlier run left it); a rerun
  removes a recorded file it does not write again only while the file at
  that name is still the one recorded, unchanged, none of the run's inputs
  and not what an output the user named leads to; a changed or replaced
  file is left, said once. A record of names alone (the release before
  identities) names the files at its names when the rerun starts. One run
  of a set at a time: the run holds a lock (flock) on
  "FOLDER/.written-by-WRITER.lock" from check to its end, and a second run
  waits for it, saying so once. At every moment the record names every
  file of the writer's in the folder (the earlier set and the new one
  together while they change places); the set's temporaries carry its mark
  ("NAME.tmp.written-by-WORDS.PID.N") and the next run removes those that a
  killed run left. A record that cannot be read fails the run at check,
  nothing changed.

An output that names a device or a FIFO is written in place, once every
temporary is written; when it is the tool's standard output, the tool's own
lines go to standard error (lines()), as the C++ tools' do. Python's standard library only. A tool finds it by its
path from the repository root:

  sys.path.insert(0, os.path.join(ROOT, "platform", "python"))
"""

import atexit
import fcntl
import io
import itertools
import errno
import os
import signal
import stat
import sys

from program_start import write_reason

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

# No set of the project's tools has a record near this long.
MOST_RECORD_BYTES = 16 << 20

_temporaries = set()
_folders = []  # made by make_folders, each after the one above it
_numbers = itertools.count()


def _remove_temporaries():
    for path in list(_temporaries):
        try:
            os.unlink(path)
        except OSError:
            pass
        _temporaries.discard(path)
    while _folders:
        try:
            os.rmdir(_folders.pop())
        except OSError:
            pass


def _on_signal(sig, frame):
    _remove_temporaries()
    signal.signal(sig, signal.SIG_DFL)
    os.kill(os.getpid(), sig)


def handle_interrupts():
    """From now on an interrupt removes the temporaries before it ends the
    process. A signal ignored from the start (nohup) stays ignored."""
    for sig in SIGNALS:
        if signal.getsignal(sig) is not signal.SIG_IGN:
            signal.signal(sig, _on_signal)


atexit.register(_remove_temporaries)


class _Held:
    """Interrupts held off (delivered when it ends)."""

    def __enter__(self):
        self.before = signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)

    def __exit__(self, *exc):
        signal.pthread_sigmask(signal.SIG_SETMASK, self.before)


class WriteFailed(Exception):
    """An output could not be written: "cannot write PATH: REASON" (or
    "cannot remove PATH: REASON" for an earlier run's file)."""


def write_error(path, error):
    return WriteFailed("cannot write %s: %s" % (path, write_reason(error)))


def _named_descriptor(path):
    """The descriptor path names by one of the system's names for them, or -1."""
    if path == "/dev/stdout":
        return 1
    for prefix in ("/dev/fd/", "/proc/self/fd/"):
        if path.startswith(prefix) and path[len(prefix):].isdigit():
            return int(path[len(prefix):])
    return -1


def is_standard_output(path):
    """Whether the output named path is this process's standard output, as
    platform/output_file.h decides it: named as its descriptor, or the very
    file, pipe or FIFO it is (a device only when named as a descriptor)."""
    named = _named_descriptor(path)
    if named == 1:
        return True
    try:
        out, st = os.fstat(1), os.stat(path)
    except OSError:
        return False
    if (out.st_dev, out.st_ino) != (st.st_dev, st.st_ino):
        return False
    return not stat.S_ISCHR(out.st_mode) or named >= 0


def tool_lines(paths):
    """Where a tool prints its own lines: standard error when one of the
    outputs is its standard output, standard output otherwise."""
    return sys.stderr if any(p and is_standard_output(p) for p in paths) else sys.stdout


def final_target(path):
    """Where path's chain of links ends (path itself when it is no link)."""
    for _ in range(40):
        try:
            link = os.readlink(path)
        except OSError:
            return path
        path = os.path.join(os.path.dirname(path), link)
    return path


def create_temporary(target, tag=None):
    """A new file "TARGET.tmp.PID.N" beside target ("TARGET.tmp.TAG.PID.N"
    with a tag: the mark of the set it belongs to), open for writing,
    removed by an interrupt or the process's end unless renamed: (path,
    fd)."""
    while True:
        path = "%s.tmp.%s%d.%d" % (target, tag + "." if tag else "", os.getpid(), next(_numbers))
        with _Held():
            try:
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666)
            except FileExistsError:
                continue
            _temporaries.add(path)
        return path, fd


def folder_error(error):
    """The reason of make_folders' OSError as the tools say it after "cannot
    make the folder PATH: ": a file or a link to nothing where a folder is
    to be is named as such, not as the file that exists."""
    if error.errno != errno.EEXIST:
        return error.strerror
    return "a symbolic link to nothing is there" if os.path.islink(error.filename) else os.strerror(errno.ENOTDIR)


def make_folders(path):
    """Makes the folder path and those above it that are not there, for a
    run's outputs; those still empty when the process ends or is
    interrupted are removed. Raises OSError (folder_error says why)."""
    missing = []
    while path and not os.path.isdir(path):
        missing.append(path)
        path = os.path.dirname(path)
    for folder in reversed(missing):
        with _Held():
            os.mkdir(folder)
            _folders.append(folder)


def record_name(writer):
    """The name of the record of writer's set in its folder."""
    return ".written-by-" + writer.replace(" ", "-")


def record_mark(writer):
    """The first line of the record of writer's set, without its line feed."""
    return ("# written by %s; a rerun removes each file named below that it does not write again, if unchanged: "
            "device inode bytes mtime_ns name" % writer)


def names_only_mark(writer):
    """The first line of a record of names alone, the release before
    identities."""
    return "# written by %s; a rerun removes the files named below that it does not write again" % writer


def _plain_name(name):
    """Whether a record's line is a name in the record's own folder: never a
    path that leads out of it, nor one that a NUL would cut short."""
    return name not in ("", ".", "..") and "/" not in name and "\0" not in name


def _identity(st):
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def _regular_identity(path):
    """What identifies the regular file at path (never followed through a
    link), or None."""
    try:
        st = os.lstat(path)
    except OSError:
        return None
    return _identity(st) if stat.S_ISREG(st.st_mode) else None


# How the record is opened for reading: a test's seam for a record the run
# may not read, which mode bits do not make for root.
_open_record = os.open

# A test's hook, called at each step of finish that changes a set's folder
# ("both sets recorded", "renamed", "removed", "recorded").
_step = None


def _at(step):
    if _step is not None:
        _step(step)


def _read_record_text(path):
    """The earlier record's bytes, or None when there is none the writer can
    have written (nothing there, no regular file, longer than any record).
    Raises WriteFailed when it cannot be read."""
    try:
        fd = _open_record(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except (FileNotFoundError, NotADirectoryError):
        return None
    except OSError as e:
        if e.errno == errno.ELOOP:
            return None
        raise WriteFailed("cannot read %s: %s" % (path, e.strerror))
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            return None
        try:
            data = f.read(MOST_RECORD_BYTES + 1)
        except OSError as e:
            raise WriteFailed("cannot read %s: %s" % (path, e.strerror))
    return None if len(data) > MOST_RECORD_BYTES else data


def _parse_entry(line):
    """(name, identity) of a line "DEV INO BYTES MTIME_NS NAME", or None."""
    fields = line.split(" ", 4)
    if len(fields) != 5 or not all(f.isdigit() and f.isascii() for f in fields[:4]):
        return None
    name = fields[4]
    return (name, tuple(int(f) for f in fields[:4])) if _plain_name(name) else None


def read_record(folder, writer):
    """The files the writer's record in folder names, [(name, identity)] in
    its order, or None when there is no record of the writer's. Raises
    WriteFailed when it cannot be read."""
    data = _read_record_text(os.path.join(folder, record_name(writer)))
    if data is None:
        return None
    marks = [((record_mark(writer) + "\n").encode(), True), ((names_only_mark(writer) + "\n").encode(), False)]
    for mark, identities in marks:
        if data.startswith(mark):
            break
    else:
        return None
    entries = []
    # A line is a name only with its line feed: one cut short may be another.
    for line in data[len(mark):].split(b"\n")[:-1]:
        name = os.fsdecode(line)
        if identities:
            entry = _parse_entry(name)
        else:
            identity = _regular_identity(os.path.join(folder, name)) if _plain_name(name) else None
            entry = (name, identity) if identity else None
        if entry:
            entries.append(entry)
    return entries


def _record_text(writer, entries):
    return os.fsencode("".join(["%s\n" % record_mark(writer)] +
                               ["%d %d %d %d %s\n" % (identity + (name,)) for name, identity in entries]))


def _temporary_of(name, tag):
    """Whether name is "NAME.tmp.TAG.PID.N": a temporary of the set marked tag."""
    head, _, numbers = name.partition(".tmp.%s." % tag)
    parts = numbers.split(".")
    return bool(head) and len(parts) == 2 and all(p.isdigit() and p.isascii() for p in parts)


class _Lock:
    """An exclusive lock (flock) on a file made for it, held for a run and
    removed while still held, at the run's end or the process's (an
    interrupt's too); a run that waited on a file another removed locks the
    one at the name then."""

    def __init__(self, path, waiting):
        self.path, self.fd = path, None
        said = False
        while True:
            # Read-only: a lock file another user's run left is locked as well.
            fd = os.open(path, os.O_RDONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, 0o666)
            try:
                held = os.fstat(fd)
                if not stat.S_ISREG(held.st_mode):
                    raise IsADirectoryError(errno.EISDIR, "not a regular file")
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except BlockingIOError:
                    if not said:
                        waiting()
                    said = True
                    fcntl.flock(fd, fcntl.LOCK_EX)
                named = os.stat(path)
            except FileNotFoundError:
                os.close(fd)
                continue
            except BaseException:
                os.close(fd)
                raise
            if (named.st_dev, named.st_ino) == (held.st_dev, held.st_ino):
                with _Held():
                    self.fd = fd
                    _temporaries.add(path)
                return
            os.close(fd)

    def release(self):
        if self.fd is None:
            return
        # Once the name is free, another run may lock a new file there: an
        # interrupt in between must not remove that one.
        with _Held():
            _temporaries.discard(self.path)
            try:
                os.unlink(self.path)
            except OSError:
                pass
            os.close(self.fd)
            self.fd = None


def drop_temporary(path):
    try:
        os.unlink(path)
    except OSError:
        pass
    _temporaries.discard(path)


def _write_to(fd, write, sync=True, mode_of=None):
    with os.fdopen(fd, "wb") as f:
        if mode_of is not None:
            try:
                os.fchmod(f.fileno(), stat.S_IMODE(os.stat(mode_of).st_mode))
            except FileNotFoundError:
                pass
        write(f)
        f.flush()
        if sync:
            os.fsync(f.fileno())


def _what_is_there(mode):
    """What stands at a member's name instead of a regular file."""
    if stat.S_ISLNK(mode):
        return "a symbolic link"
    if stat.S_ISDIR(mode):
        return "a folder"
    if stat.S_ISFIFO(mode):
        return "a FIFO"
    if stat.S_ISSOCK(mode):
        return "a socket"
    return "a device"


class _File:
    def __init__(self, path, kind):
        self.path, self.kind = path, kind
        self.identity = None  # (device, inode) of a file that is there
        self.name = None  # the real name it is replaced at (not for one written in place)
        self.in_place = False  # a device or a FIFO
        self.member = False  # a file of a set, under the tool's own name
        self.target = None
        self.temporary = None
        self.held = None
        self.set = None  # the set of a member in a declared folder, which its record names
        self.written = False


def _into_place(f):
    """Output f's temporary renamed over it. Raises WriteFailed."""
    try:
        os.rename(f.temporary, f.target)
    except OSError as e:
        raise write_error(f.path, e)
    _temporaries.discard(f.temporary)
    f.temporary = None


class _Set:
    """A declared folder's set: its writer, its record (an output number once
    check names it), and from check on its lock and its earlier record."""

    def __init__(self, path, writer):
        self.path, self.writer = path, writer
        self.record = None
        self.tag = record_name(writer)[1:]
        self.lock = None
        self.earlier = []


class RunFiles:
    """One run's inputs and outputs; kinds are the formats' names as the
    user knows them ("parameter stream", "checkpoint"). tool names the
    program in the lines it says beside a failure (its script's name by
    default)."""

    def __init__(self, tool=None):
        self._inputs, self._outputs = [], []
        self._folders = []
        self._tool = tool or os.path.splitext(os.path.basename(sys.argv[0]))[0]

    def __del__(self):
        self.release()

    def release(self):
        """Lets the sets' locks go (finish and the process's end do)."""
        for entry in getattr(self, "_folders", []):
            if entry.lock is not None:
                entry.lock.release()
                entry.lock = None

    def _say(self, line):
        sys.stderr.write("%s: %s\n" % (self._tool, line))

    def input(self, path, kind):
        self._inputs.append(_File(path, kind))

    def output(self, path, kind):
        """Declares an output; its number, for write and replace."""
        self._outputs.append(_File(path, kind))
        return len(self._outputs) - 1

    def member(self, path, kind):
        """Declares an output that is a file of a set the tool writes into a
        folder, under a name the tool gives it: a regular file there is
        replaced, and anything else at that name (a symbolic link, a FIFO, a
        folder) is refused by check, since following a link there would
        write over a file the tool never made. The folders above the name
        may be links: the user chose where the set goes. Its number."""
        n = self.output(path, kind)
        self._outputs[n].member = True
        return n

    def folder(self, path, writer):
        """Declares the folder a set of members goes into and who writes it
        (the tool and the command that tell its sets apart: "hidlgen
        types"), before check: the run keeps there the record of its set
        (a member of its own, named by check after the tool's outputs, whose
        numbers stay those of their declarations), as the module's text
        says."""
        self._folders.append(_Set(path, writer))

    def _open_set(self, entry):
        """The set's lock taken, its earlier record read and the temporaries
        its runs that are gone left removed: None, or the refusal."""
        lock = os.path.join(entry.path, record_name(entry.writer) + ".lock")
        try:
            st = os.lstat(lock)
            if not stat.S_ISREG(st.st_mode):
                return 1, "cannot write %s: %s is there, where the tool writes a file of its own; left as it is" % (
                    lock, _what_is_there(st.st_mode))
        except FileNotFoundError:
            pass
        except OSError as e:
            return 1, "cannot write %s: %s" % (lock, write_reason(e))
        try:
            entry.lock = _Lock(lock, lambda: self._say("waiting for another run of %s in %s to end" % (
                entry.writer, entry.path)))
        except OSError as e:
            return 1, "cannot write %s: %s" % (lock, write_reason(e))
        try:
            entry.earlier = read_record(entry.path, entry.writer) or []
        except WriteFailed as e:
            entry.lock.release()
            entry.lock = None
            return 1, str(e)
        for name in os.listdir(entry.path):
            path = os.path.join(entry.path, name)
            if _temporary_of(name, entry.tag) and _regular_identity(path):
                try:
                    os.unlink(path)
                except OSError:
                    pass
        return None

    def _check_member(self, f):
        """None, or the refusal of what stands at a member's name. A member
        is replaced by a rename, which never follows a link; what is there
        now is looked at without following one either."""
        f.target = f.path
        folder = os.path.dirname(f.path) or "."
        try:
            st = os.lstat(f.path)
        except FileNotFoundError:
            if not os.path.isdir(folder):
                return 1, "cannot write %s: No such file or directory" % f.path
            st = None
        except OSError as e:
            return 1, "cannot write %s: %s" % (f.path, e.strerror)
        if st is not None and not stat.S_ISREG(st.st_mode):
            return 1, "cannot write %s: %s is there, where the tool writes a file of its own; left as it is" % (
                f.path, _what_is_there(st.st_mode))
        f.identity = None if st is None else (st.st_dev, st.st_ino)
        f.name = os.path.join(os.path.realpath(folder), os.path.basename(f.path))
        return None

    def check(self):
        """None, or (status, text) of the refusal: 2 for two files that are
        one, 1 ("cannot write PATH: REASON") for an output that cannot be
        there; for a set, then its lock taken, its earlier record read and the
        temporaries of its runs that are gone removed (1 and the line when
        one cannot be)."""
        for entry in self._folders:
            if entry.record is None:
                entry.record = self.member(os.path.join(entry.path, record_name(entry.writer)), "record of the set")
        for f in self._inputs:
            try:
                st = os.stat(f.path)
                f.identity = None if stat.S_ISCHR(st.st_mode) else (st.st_dev, st.st_ino)
            except OSError:
                pass
        for f in self._outputs:
            if f.member:
                refused = self._check_member(f)
                if refused:
                    return refused
                continue
            try:
                st = os.stat(f.path)
            except OSError:
                st = None
            if st is not None and stat.S_ISDIR(st.st_mode):
                return 1, "cannot write %s: Is a directory" % f.path
            if st is not None:
                f.identity = None if stat.S_ISCHR(st.st_mode) else (st.st_dev, st.st_ino)
                f.in_place = not stat.S_ISREG(st.st_mode)
            f.target = final_target(f.path)
            folder = os.path.dirname(f.target) or "."
            if st is None and not os.path.isdir(folder):
                return 1, "cannot write %s: No such file or directory" % f.path
            if not f.in_place:
                f.name = os.path.join(os.path.realpath(folder), os.path.basename(f.target))

        def who(first, second):
            return second.path if second.path == first.path else "%s: the same file as %s" % (second.path, first.path)

        def one_file(a, b):
            """By the name each is replaced at, and by identity unless both are
            members."""
            if a.name is not None and a.name == b.name:
                return True
            return not (a.member and b.member) and a.identity is not None and a.identity == b.identity

        for i, out in enumerate(self._outputs):
            for earlier in self._outputs[:i]:
                if not one_file(earlier, out):
                    continue
                if earlier.kind == out.kind:
                    return 2, "%s: %seach %s needs a file of its own" % (
                        who(earlier, out), "named twice, but " if earlier.path == out.path else "", out.kind)
                return 2, "%s: one file cannot be both the %s and the %s" % (who(earlier, out), earlier.kind,
                                                                             out.kind)
            for f in self._inputs:
                if f.kind != out.kind and f.identity is not None and f.identity == out.identity:
                    return 2, "%s: the %s read cannot also be the %s written" % (who(f, out), f.kind, out.kind)
        for entry in self._folders:
            real = os.path.realpath(entry.path)
            for i, f in enumerate(self._outputs):
                if f.member and i != entry.record and os.path.realpath(os.path.dirname(f.path) or ".") == real:
                    f.set = entry
            refused = None if entry.lock is not None else self._open_set(entry)
            if refused:
                self.release()
                return refused
        return None

    def lines(self):
        """Where the tool prints its own lines (tool_lines of the outputs)."""
        return tool_lines(f.path for f in self._outputs)

    def write(self, n, write):
        """Output n's whole content, from write(binary file), into its
        temporary (or held for a device or FIFO) until finish. Raises
        WriteFailed."""
        f = self._outputs[n]
        if f.in_place:
            buffer = io.BytesIO()
            write(buffer)
            f.held = buffer.getvalue()
            return
        if f.temporary is not None:
            drop_temporary(f.temporary)
            f.temporary = None
        try:
            path, fd = create_temporary(f.target, f.set.tag if f.set else None)
        except OSError as e:
            raise write_error(f.path, e)
        try:
            _write_to(fd, write, mode_of=f.target)
        except OSError as e:
            drop_temporary(path)
            raise write_error(f.path, e)
        f.temporary = path
        f.written = True

    def finish(self, numbers=None):
        """Every written output (or those numbered) in place: the held ones
        written, then the temporaries renamed together and, when all are
        finished, the sets' records and the removal of their earlier files,
        in the order the module's text says. Raises WriteFailed, no output
        replaced (but for a rename's or a removal's failure, which a file
        system rarely gives: a removal's says that the new set is in
        place)."""
        try:
            self._finish(numbers)
        finally:
            if numbers is None:
                self.release()

    def _finish(self, numbers):
        chosen = self._outputs if numbers is None else [self._outputs[n] for n in numbers]
        sets = self._folders if numbers is None else []
        for f in chosen:
            if f.held is not None:
                try:
                    _write_to(os.open(f.path, os.O_WRONLY | os.O_CLOEXEC), lambda out: out.write(f.held), sync=False)
                except OSError as e:
                    raise write_error(f.path, e)
                f.held = None
        # At every moment a set's record names each file of the writer's in
        # its folder: the earlier set and the new one together while the
        # new one goes in and the earlier one out, then the new one alone.
        records = []
        for entry in sets:
            now = self._new_set(entry)
            both = now + self._earlier_files(entry, say=True)
            records.append((entry, now, both))
        record_files = [self._outputs[entry.record] for entry in sets]
        with _Held():
            for entry, now, both in records:
                self._put_record(entry, both)
                if len(both) > len(now):
                    _at("both sets recorded")
            for f in chosen:
                if f.temporary is None or any(f is r for r in record_files):
                    continue
                _into_place(f)
                _at("renamed")
            failed = []
            for entry, now, both in records:
                left = self._remove_earlier(entry, failed)
                if len(both) > len(now):
                    self._put_record(entry, now + left)
                    _at("recorded")
            for line in failed[:-1]:
                self._say(line)
            if failed:
                raise WriteFailed(failed[-1])

    def _new_set(self, entry):
        """The files of the set this run leaves: each member it wrote, as its
        temporary is (a rename keeps what identifies it), and each it
        declared but found in place already, unchanged since the earlier run
        wrote it."""
        files = []
        for f in self._outputs:
            if f.set is not entry:
                continue
            name = os.path.basename(f.path)
            if f.written:
                identity = _regular_identity(f.temporary) if f.temporary else None
            else:
                identity = _regular_identity(f.path)
                identity = identity if (name, identity) in entry.earlier else None
            if identity:
                files.append((name, identity))
        return files

    def _put_record(self, entry, files):
        """The set's record naming files, in place at once (left as it is when
        it says that already)."""
        f = self._outputs[entry.record]
        text = _record_text(entry.writer, files)
        if _read_record_text(f.path) == text:
            return
        self.write(entry.record, lambda out: out.write(text))
        _into_place(f)

    def _earlier_files(self, entry, say=False):
        """The files at the earlier record's names that are still the
        writer's, each name once with the file there now: the file recorded
        at that name (a run killed while its set went in records two), or
        another it records (a hard link, as a tool that merges equal files
        leaves). With say, each other regular file at a recorded name is
        said: no later record names it."""
        identities = {identity for _, identity in entry.earlier}
        ours = {os.path.basename(f.path) for f in self._outputs if f.set is entry}
        files, seen = [], set()
        for name, _ in entry.earlier:
            if name in seen:
                continue
            seen.add(name)
            path = os.path.join(entry.path, name)
            identity = _regular_identity(path)
            if identity in identities:
                files.append((name, identity))
            elif identity and say and name not in ours:
                self._say("%s: no longer the file an earlier run wrote; left as it is" % path)
        return files

    def _remove_earlier(self, entry, failed):
        """Removes each file of the set's earlier record that this run did not
        put in place and that is still the file the earlier run wrote; those
        that could not be removed are returned, each said into failed."""
        ours = {os.path.basename(f.path) for f in self._outputs if f.set is entry}
        # What the run reads and what it wrote where the user named stay, by
        # the files they are, whatever led to them.
        spared = {f.identity for f in self._inputs if f.identity}
        for f in self._outputs:
            if not f.member:
                try:
                    st = os.stat(f.path)
                    spared.add((st.st_dev, st.st_ino))
                except OSError:
                    pass
        left = []
        for name, identity in self._earlier_files(entry):
            path = os.path.join(entry.path, name)
            try:
                st = os.lstat(path)
            except OSError:
                continue
            if name in ours or not stat.S_ISREG(st.st_mode) or (st.st_dev, st.st_ino) in spared:
                continue
            if _identity(st) != identity:
                continue  # changed since it was looked at: said next time
            try:
                os.unlink(path)
                _at("removed")
            except FileNotFoundError:
                pass
            except OSError as e:
                failed.append("cannot remove %s: %s (the new set is in place; the record keeps the file for the "
                              "next run)" % (path, e.strerror))
                left.append((name, identity))
        return left

    def replace(self, n, write):
        """Output n written and put in place now, alone: the state a long run
        keeps as it goes."""
        self.write(n, write)
        self.finish([n])
