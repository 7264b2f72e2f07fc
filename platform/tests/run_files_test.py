#!/usr/bin/env python3
"""The Python tools' file layer (platform/python/run_files.py) on the sets it
writes into a folder: the record of a set is the C++ tools' (the same name and
text), a rerun removes only what the writer's own record names in its folder
and only while it is the file the writer put there, never an input, a link,
or a file outside the folder; one run of a set at a time, and a killed run
leaves what the next clears."""

import io
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # the checkout stays as it was
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))
import run_files  # noqa: E402

WRITER = "tool set"
RECORD = ".written-by-tool-set"
MARK = ("# written by tool set; a rerun removes each file named below that it does not write again, if unchanged: "
        "device inode bytes mtime_ns name\n")
# The first line of a record of the release that kept names alone.
NAMES_ONLY_MARK = "# written by tool set; a rerun removes the files named below that it does not write again\n"
LEFT_AS_IT_IS = " is there, where the tool writes a file of its own; left as it is"


def write(path, text):
    with open(path, "w" if isinstance(text, str) else "wb") as f:
        f.write(text)


def read(path):
    with open(path) as f:
        return f.read()


def record_of(folder, names):
    """The record that names the files of folder called names as they are now."""
    lines = []
    for name in names:
        st = os.lstat(os.path.join(folder, name))
        lines.append("%d %d %d %d %s\n" % (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, name))
    return MARK + "".join(lines)


def write_set(folder, count, inputs=()):
    """A run of WRITER that writes f0 to f<count - 1> into folder, reading the
    files of folder named inputs: None, or the refusal (status, line)."""
    run = run_files.RunFiles("tool")
    run.folder(folder, WRITER)
    for name in inputs:
        run.input(os.path.join(folder, name), "model")
    numbers = [run.member(os.path.join(folder, "f%d" % i), "frame") for i in range(count)]
    refused = run.check()
    if refused:
        return refused
    for n in numbers:
        run.write(n, lambda f, n=n: f.write(b"run of %d" % count))
    run.finish()
    return None


class RecordTest(unittest.TestCase):
    def test_the_record_names_the_set_its_writer_and_its_own_format(self):
        self.assertEqual((run_files.record_name(WRITER), run_files.record_mark(WRITER) + "\n"), (RECORD, MARK))
        with tempfile.TemporaryDirectory() as folder:
            self.assertIsNone(write_set(folder, 2))
            self.assertEqual(read(os.path.join(folder, RECORD)), record_of(folder, ["f0", "f1"]))
            self.assertEqual(sorted(os.listdir(folder)), [RECORD, "f0", "f1"], "the lock file stayed")

    def test_a_shorter_rerun_removes_what_the_earlier_record_names_and_nothing_else(self):
        with tempfile.TemporaryDirectory() as folder:
            self.assertIsNone(write_set(folder, 4))
            write(os.path.join(folder, "f7"), "the user's")
            self.assertIsNone(write_set(folder, 2))
            self.assertEqual(sorted(os.listdir(folder)), [RECORD, "f0", "f1", "f7"])
            self.assertEqual(read(os.path.join(folder, RECORD)), record_of(folder, ["f0", "f1"]))

    def test_files_of_a_set_are_one_file_only_when_they_are_one_name(self):
        with tempfile.TemporaryDirectory() as folder:
            self.assertIsNone(write_set(folder, 2))
            os.unlink(os.path.join(folder, "f1"))
            os.link(os.path.join(folder, "f0"), os.path.join(folder, "f1"))
            self.assertIsNone(write_set(folder, 2), "hard links of an earlier set refused")
            self.assertEqual(read(os.path.join(folder, "f1")), "run of 2")
            run = run_files.RunFiles()
            run.member(os.path.join(folder, "f0"), "frame")
            run.member(os.path.join(folder, ".", "f0"), "frame")
            self.assertEqual(run.check(), (2, "%s/./f0: the same file as %s/f0: each frame needs a file of its own"
                                           % (folder, folder)))


def record(text):
    return lambda folder, outside: write(os.path.join(folder, RECORD), text)


# What an earlier record names, each row (what, make(folder, outside), the
# names of the folder the rerun reads, those of f1, f2, f3 it removes, and
# what is at the record's name when the rerun is refused).
# What an earlier record names, each row (what, make(folder, outside), the
# names of the folder the rerun reads, those of f1, f2, f3 it removes, what is
# at the record's name when the rerun is refused, and those recorded but no
# longer the writer's: left, and said).
EARLIER_RECORDS = [
    ("no record, as in a folder of an older tool", lambda folder, outside: None, (), (), None),
    ("a record of the writer", record(NAMES_ONLY_MARK + "f1\nf2\n"), (), ("f1", "f2"), None),
    ("a record of another writer", record(run_files.record_mark("tool other") + "\nf1\nf2\n"), (), (), None),
    ("a record without its mark", record("f1\nf2\n"), (), (), None),
    ("a record naming files outside the folder",
     lambda folder, outside: (os.mkdir(os.path.join(folder, "sub")), write(os.path.join(folder, "sub", "f1"), "mine"),
                              record(NAMES_ONLY_MARK + "../outside\n%s\nsub/f1\n..\n.\n\nf2\n" % outside)(folder, outside)),
     (), ("f2",), None),
    ("a line cut short or holding a NUL", record(NAMES_ONLY_MARK + "f1\0\nf2\nf3"), (), ("f2",), None),
    ("an input named in the record", record(NAMES_ONLY_MARK + "f1\nf2\nf3\n"), ("f2",), ("f1", "f3"), None),
    ("a hard link of an input named in the record",
     lambda folder, outside: (os.unlink(os.path.join(folder, "f3")),
                              os.link(os.path.join(folder, "f2"), os.path.join(folder, "f3")),
                              record(NAMES_ONLY_MARK + "f3\n")(folder, outside)),
     ("f2",), (), None),
    ("an earlier name that is now a link or a folder",
     lambda folder, outside: (os.unlink(os.path.join(folder, "f1")), os.symlink("f2", os.path.join(folder, "f1")),
                              os.unlink(os.path.join(folder, "f2")), os.mkdir(os.path.join(folder, "f2")),
                              record(NAMES_ONLY_MARK + "f1\nf2\nf3\n")(folder, outside)),
     (), ("f3",), None),
    # The record is a file of the set like the others: what else is at its
    # name is the user's.
    ("a record that is a link to one of the writer",
     lambda folder, outside: (write(outside, NAMES_ONLY_MARK + "f1\nf2\n"), os.symlink(outside, os.path.join(folder, RECORD))),
     (), (), "a symbolic link"),
    # A record of this release names each file with what identifies it.
    ("files of the writer unchanged since its run", lambda folder, outside: record(record_of(folder, ["f1", "f2"]))(
        folder, outside), (), ("f1", "f2"), None),
    ("a user's file copied over a file of the writer",
     lambda folder, outside: (record(record_of(folder, ["f1", "f2"]))(folder, outside),
                              write(os.path.join(folder, "f1"), "the user's, copied over")),
     (), ("f2",), None, ("f1",)),
    ("another writer's file renamed over a file of the writer",
     lambda folder, outside: (record(record_of(folder, ["f1", "f2"]))(folder, outside),
                              write(os.path.join(folder, "other"), "earlier"),
                              os.rename(os.path.join(folder, "other"), os.path.join(folder, "f2"))),
     (), ("f1",), None, ("f2",)),
    # A run killed while its set went in names a file twice: the one there
    # now is the writer's if it is either.
    ("a name recorded with two files",
     lambda folder, outside: record(MARK + "1 2 3 4 f1\n" + record_of(folder, ["f1"])[len(MARK):] + "5 6 7 8 f2\n")(
         folder, outside), (), ("f1",), None, ("f2",)),
    ("a line without its identity", record(MARK + "f1\n12 f2\n"), (), (), None),
    ("a record that is a FIFO", lambda folder, outside: os.mkfifo(os.path.join(folder, RECORD)), (), (), "a FIFO"),
]


class Stderr:
    """What the run says on standard error while the block runs."""

    def __enter__(self):
        self.saved, sys.stderr = sys.stderr, io.StringIO()
        return self

    def __exit__(self, *exc):
        self.text = sys.stderr.getvalue()
        sys.stderr = self.saved


def files_in(folder):
    """Each name under folder, with its text, where a link leads, or a mark
    for a folder or a FIFO."""
    found = {}
    for root, folders, names in os.walk(folder):
        for name in folders + names:
            path = os.path.join(root, name)
            rel = os.path.relpath(path, folder)
            if os.path.islink(path):
                found[rel] = "-> " + os.readlink(path)
            elif os.path.isdir(path):
                found[rel] = "a folder"
            elif os.path.isfile(path):
                found[rel] = read(path)
            else:
                found[rel] = "something else"
    return found


class EarlierRecordTest(unittest.TestCase):
    def test_a_rerun_removes_only_what_its_own_record_names_in_its_folder(self):
        for what, make, inputs, gone, refused, *changed in EARLIER_RECORDS:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                folder, outside = os.path.join(scratch, "set"), os.path.join(scratch, "outside")
                os.mkdir(folder)
                write(outside, "the user's")
                for name in ("f1", "f2", "f3"):
                    write(os.path.join(folder, name), "earlier")
                make(folder, outside)
                outside_text = read(outside)
                left = files_in(folder)
                with Stderr() as err:
                    got = write_set(folder, 1, inputs)
                if refused:
                    path = os.path.join(folder, RECORD)
                    self.assertEqual(got, (1, "cannot write %s: %s%s" % (path, refused, LEFT_AS_IT_IS)))
                else:
                    self.assertIsNone(got)
                    for name in gone:
                        del left[name]
                    left["f0"] = "run of 1"
                    left[RECORD] = record_of(folder, ["f0"])
                    self.assertEqual(err.text, "".join(
                        "tool: %s/%s: no longer the file an earlier run wrote; left as it is\n" % (folder, name)
                        for name in (changed[0] if changed else ())))
                self.assertEqual(files_in(folder), left)
                self.assertEqual(read(outside), outside_text)


def in_child(work):
    """The wait status of a child that does work() then exits 0."""
    pid = os.fork()
    if pid == 0:
        try:
            work()
        finally:
            os._exit(0)
    return os.waitpid(pid, 0)[1]


class SetTest(unittest.TestCase):
    def test_a_declared_but_unwritten_member_is_not_recorded(self):
        with tempfile.TemporaryDirectory() as folder:
            write(os.path.join(folder, "f1"), "the user's")
            run = run_files.RunFiles("tool")
            run.folder(folder, WRITER)
            f0 = run.member(os.path.join(folder, "f0"), "frame")
            run.member(os.path.join(folder, "f1"), "frame")
            self.assertIsNone(run.check())
            run.write(f0, lambda f: f.write(b"run of 2"))
            run.finish()
            self.assertEqual(read(os.path.join(folder, RECORD)), record_of(folder, ["f0"]))
            self.assertIsNone(write_set(folder, 1))
            self.assertEqual(sorted(os.listdir(folder)), [RECORD, "f0", "f1"])
            self.assertEqual(read(os.path.join(folder, "f1")), "the user's")

    def test_an_output_named_through_a_link_to_a_recorded_file_stays(self):
        with tempfile.TemporaryDirectory() as scratch:
            folder = os.path.join(scratch, "set")
            os.mkdir(folder)
            self.assertIsNone(write_set(folder, 3))
            os.symlink(os.path.join(folder, "f2"), os.path.join(scratch, "whole"))
            run = run_files.RunFiles("tool")
            whole = run.output(os.path.join(scratch, "whole"), "fetched output")
            run.folder(folder, WRITER)
            f0 = run.member(os.path.join(folder, "f0"), "frame")
            self.assertIsNone(run.check())
            run.write(whole, lambda f: f.write(b"fetched"))
            run.write(f0, lambda f: f.write(b"run of 1"))
            run.finish()
            self.assertEqual(sorted(os.listdir(folder)), [RECORD, "f0", "f2"])
            self.assertEqual(read(os.path.join(scratch, "whole")), "fetched")

    def test_a_record_that_cannot_be_read_ends_the_run_with_nothing_changed(self):
        with tempfile.TemporaryDirectory() as folder:
            self.assertIsNone(write_set(folder, 3))
            write(os.path.join(folder, "f0.tmp.written-by-tool-set.1.0"), "a killed run's")
            before = files_in(folder)

            def refused(path, flags):
                raise PermissionError(13, "Permission denied", path)

            real, run_files._open_record = run_files._open_record, refused
            try:
                got = write_set(folder, 1)
            finally:
                run_files._open_record = real
            self.assertEqual(got, (1, "cannot read %s/%s: Permission denied" % (folder, RECORD)))
            self.assertEqual(files_in(folder), before)

    def test_two_runs_at_once_end_with_one_record_naming_the_folder(self):
        with tempfile.TemporaryDirectory() as scratch:
            folder, err = os.path.join(scratch, "set"), os.path.join(scratch, "err")
            os.mkdir(folder)
            self.assertIsNone(write_set(folder, 6))
            go, started = os.pipe(), os.pipe()

            def first():
                run = run_files.RunFiles("tool")
                run.folder(folder, WRITER)
                numbers = [run.member(os.path.join(folder, "f%d" % i), "frame") for i in range(4)]
                if run.check():
                    os._exit(2)
                os.write(started[1], b"s")
                os.read(go[0], 1)
                for n in numbers:
                    run.write(n, lambda f: f.write(b"run of 4"))
                run.finish()

            def second():
                fd = os.open(err, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                sys.stderr = os.fdopen(fd, "w", buffering=1)
                if write_set(folder, 2):
                    os._exit(4)

            statuses = []
            firsts = threading.Thread(target=lambda: statuses.append(in_child(first)))
            firsts.start()
            self.assertEqual(os.read(started[0], 1), b"s")
            seconds = threading.Thread(target=lambda: statuses.append(in_child(second)))
            seconds.start()
            waiting = "tool: waiting for another run of tool set in %s to end\n" % folder
            deadline = time.monotonic() + 60
            while not (os.path.exists(err) and read(err) == waiting) and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertEqual(read(err), waiting, "the second run did not wait")
            os.write(go[1], b"g")
            firsts.join()
            seconds.join()
            for fd in go + started:
                os.close(fd)
            self.assertEqual(statuses, [0, 0])
            self.assertEqual(sorted(os.listdir(folder)), [RECORD, "f0", "f1"])
            self.assertEqual(read(os.path.join(folder, RECORD)), record_of(folder, ["f0", "f1"]))
            self.assertEqual(read(os.path.join(folder, "f0")), "run of 2")

    def test_a_run_killed_at_any_step_leaves_what_the_next_run_clears(self):
        for step in ("started", "both sets recorded", "renamed", "removed", "recorded"):
            with self.subTest(step), tempfile.TemporaryDirectory() as folder:
                self.assertIsNone(write_set(folder, 5))
                write(os.path.join(folder, "mine"), "the user's")

                def killed():
                    def at(now):
                        if now == step:
                            os.kill(os.getpid(), signal.SIGKILL)

                    run_files._step = at
                    run = run_files.RunFiles("tool")
                    run.folder(folder, WRITER)
                    numbers = [run.member(os.path.join(folder, "f%d" % (i + 2)), "frame") for i in range(3)]
                    if run.check():
                        os._exit(2)
                    for n in numbers:
                        run.write(n, lambda f: f.write(b"killed run"))
                    at("started")
                    run.finish()
                    os._exit(3)

                status = in_child(killed)
                self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL, status)
                self.assertIsNone(write_set(folder, 2))
                self.assertEqual(sorted(os.listdir(folder)), [RECORD, "f0", "f1", "mine"])
                self.assertEqual(read(os.path.join(folder, RECORD)), record_of(folder, ["f0", "f1"]))


if __name__ == "__main__":
    unittest.main()
