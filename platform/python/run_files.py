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
  and keeps there a record of the set's names, in the C++ tools' format
  (platform/run_files.h, RunFiles::folder): a file ".written-by-WRITER"
  (the writer's words joined by "-"), its first line record_mark(writer),
  then each member's name in the folder, one a line, each ended by a line
  feed. The record is written and renamed with the set; once the set is in
  place, the names the earlier record gives that are none of the run's
  outputs are removed, in the same step with interrupts held off, when they
  are still regular files and none of the run's inputs. No record, a record
  that is not the writer's (another first line, or longer than
  MOST_RECORD_BYTES) or a record's line that is no plain name of the folder
  (a slash, "." or "..", a NUL, no line feed) removes nothing; a run that
  fails or is interrupted before leaves the earlier set whole.

An output that names a device or a FIFO is written in place, once every
temporary is written; when it is the tool's standard output, the tool's own
lines go to standard error (lines()), as the C++ tools' do. Python's standard library only. A tool finds it by its
path from the repository root:

  sys.path.insert(0, os.path.join(ROOT, "platform", "python"))
"""

import atexit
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


def create_temporary(target):
    """A new file "TARGET.tmp.PID.N" beside target, open for writing, removed
    by an interrupt or the process's end unless renamed: (path, fd)."""
    while True:
        path = "%s.tmp.%d.%d" % (target, os.getpid(), next(_numbers))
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
    return "# written by %s; a rerun removes the files named below that it does not write again" % writer


def _plain_name(name):
    """Whether a record's line is a name in the record's own folder: never a
    path that leads out of it, nor one that a NUL would cut short."""
    return name not in ("", ".", "..") and "/" not in name and "\0" not in name


def _read_record(path):
    """The earlier record's bytes, or None when there is none the writer can
    have written (nothing there, no regular file, longer than any record).
    Raises WriteFailed when it cannot be read."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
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


class RunFiles:
    """One run's inputs and outputs; kinds are the formats' names as the
    user knows them ("parameter stream", "checkpoint")."""

    def __init__(self):
        self._inputs, self._outputs = [], []
        self._folders = []  # [path, writer, the record's output number once check names it]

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
        numbers stay those of their declarations). finish writes it with the
        set and removes what the earlier record names and the run does not
        write, as the module's text says. A member the tool declares and
        does not write is one it found in place already, and is recorded."""
        self._folders.append([path, writer, None])

    def _record_text(self, path, writer, n):
        """The record of the members in the folder path but itself (output n)."""
        folder = os.path.realpath(path)
        names = [os.path.basename(f.path) for i, f in enumerate(self._outputs)
                 if f.member and i != n and os.path.realpath(os.path.dirname(f.path) or ".") == folder]
        return os.fsencode("".join(line + "\n" for line in [record_mark(writer)] + names))

    def _left_over(self):
        """The paths that the earlier records of the declared folders name and
        the run does not write. Raises WriteFailed."""
        outputs = {(os.path.realpath(os.path.dirname(name) or "."), os.path.basename(name))
                   for f in self._outputs for name in (f.path, f.target or f.path)}
        left = []
        for path, writer, _ in self._folders:
            data = _read_record(os.path.join(path, record_name(writer)))
            mark = (record_mark(writer) + "\n").encode()
            if data is None or not data.startswith(mark):
                continue
            real = os.path.realpath(path)
            # A line is a name only with its line feed: one cut short may be another.
            for line in data[len(mark):].split(b"\n")[:-1]:
                name = os.fsdecode(line)
                if _plain_name(name) and (real, name) not in outputs:
                    left.append(os.path.join(path, name))
        return left

    def _is_input(self, st):
        return any(f.identity == (st.st_dev, st.st_ino) for f in self._inputs)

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
        there."""
        for entry in self._folders:
            if entry[2] is None:
                entry[2] = self.member(os.path.join(entry[0], record_name(entry[1])), "record of the set")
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
            path, fd = create_temporary(f.target)
        except OSError as e:
            raise write_error(f.path, e)
        try:
            _write_to(fd, write, mode_of=f.target)
        except OSError as e:
            drop_temporary(path)
            raise write_error(f.path, e)
        f.temporary = path

    def finish(self, numbers=None):
        """Every written output (or those numbered) in place: the held ones
        written, then the temporaries renamed together and, when all are
        finished, with the records of the declared folders, whose earlier
        sets' files that the run does not write are then removed. Raises
        WriteFailed, no output replaced (but for a rename's or a removal's
        failure, which a file system rarely gives)."""
        chosen = self._outputs if numbers is None else [self._outputs[n] for n in numbers]
        left_over = self._left_over() if numbers is None else []
        for path, writer, n in (self._folders if numbers is None else []):
            text = self._record_text(path, writer, n)
            if _read_record(self._outputs[n].path) != text:
                self.write(n, lambda f, text=text: f.write(text))
        for f in chosen:
            if f.held is not None:
                try:
                    _write_to(os.open(f.path, os.O_WRONLY | os.O_CLOEXEC), lambda out: out.write(f.held), sync=False)
                except OSError as e:
                    raise write_error(f.path, e)
                f.held = None
        with _Held():
            for f in chosen:
                if f.temporary is None:
                    continue
                try:
                    os.rename(f.temporary, f.target)
                except OSError as e:
                    raise write_error(f.path, e)
                _temporaries.discard(f.temporary)
                f.temporary = None
            for path in left_over:
                try:
                    # Looked at now: a link the user put there since stays, and
                    # so does an input of the run.
                    st = os.lstat(path)
                    if stat.S_ISREG(st.st_mode) and not self._is_input(st):
                        os.unlink(path)
                except FileNotFoundError:
                    pass
                except OSError as e:
                    raise WriteFailed("cannot remove %s: %s" % (path, e.strerror))

    def replace(self, n, write):
        """Output n written and put in place now, alone: the state a long run
        keeps as it goes."""
        self.write(n, write)
        self.finish([n])
