#!/usr/bin/env python3
"""The Python tools' file layer (platform/python/run_files.py) on the sets it
writes into a folder: the record of a set is the C++ tools' (the same name and
text), and a rerun removes only what the writer's own record names in its
folder, never an input, a link, or a file outside the folder."""

import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # the checkout stays as it was
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))
import run_files  # noqa: E402

WRITER = "tool set"
RECORD = ".written-by-tool-set"
MARK = "# written by tool set; a rerun removes the files named below that it does not write again\n"
LEFT_AS_IT_IS = " is there, where the tool writes a file of its own; left as it is"


def write(path, text):
    with open(path, "w" if isinstance(text, str) else "wb") as f:
        f.write(text)


def read(path):
    with open(path) as f:
        return f.read()


def write_set(folder, count, inputs=()):
    """A run of WRITER that writes f0 to f<count - 1> into folder, reading the
    files of folder named inputs: None, or the refusal (status, line)."""
    run = run_files.RunFiles()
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
            self.assertEqual(read(os.path.join(folder, RECORD)), MARK + "f0\nf1\n")

    def test_a_shorter_rerun_removes_what_the_earlier_record_names_and_nothing_else(self):
        with tempfile.TemporaryDirectory() as folder:
            self.assertIsNone(write_set(folder, 4))
            write(os.path.join(folder, "f7"), "the user's")
            self.assertIsNone(write_set(folder, 2))
            self.assertEqual(sorted(os.listdir(folder)), [RECORD, "f0", "f1", "f7"])
            self.assertEqual(read(os.path.join(folder, RECORD)), MARK + "f0\nf1\n")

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
EARLIER_RECORDS = [
    ("no record, as in a folder of an older tool", lambda folder, outside: None, (), (), None),
    ("a record of the writer", record(MARK + "f1\nf2\n"), (), ("f1", "f2"), None),
    ("a record of another writer", record(run_files.record_mark("tool other") + "\nf1\nf2\n"), (), (), None),
    ("a record without its mark", record("f1\nf2\n"), (), (), None),
    ("a record naming files outside the folder",
     lambda folder, outside: (os.mkdir(os.path.join(folder, "sub")), write(os.path.join(folder, "sub", "f1"), "mine"),
                              record(MARK + "../outside\n%s\nsub/f1\n..\n.\n\nf2\n" % outside)(folder, outside)),
     (), ("f2",), None),
    ("a line cut short or holding a NUL", record(MARK + "f1\0\nf2\nf3"), (), ("f2",), None),
    ("an input named in the record", record(MARK + "f1\nf2\nf3\n"), ("f2",), ("f1", "f3"), None),
    ("a hard link of an input named in the record",
     lambda folder, outside: (os.unlink(os.path.join(folder, "f3")),
                              os.link(os.path.join(folder, "f2"), os.path.join(folder, "f3")),
                              record(MARK + "f3\n")(folder, outside)),
     ("f2",), (), None),
    ("an earlier name that is now a link or a folder",
     lambda folder, outside: (os.unlink(os.path.join(folder, "f1")), os.symlink("f2", os.path.join(folder, "f1")),
                              os.unlink(os.path.join(folder, "f2")), os.mkdir(os.path.join(folder, "f2")),
                              record(MARK + "f1\nf2\nf3\n")(folder, outside)),
     (), ("f3",), None),
    # The record is a file of the set like the others: what else is at its
    # name is the user's.
    ("a record that is a link to one of the writer",
     lambda folder, outside: (write(outside, MARK + "f1\nf2\n"), os.symlink(outside, os.path.join(folder, RECORD))),
     (), (), "a symbolic link"),
    ("a record that is a FIFO", lambda folder, outside: os.mkfifo(os.path.join(folder, RECORD)), (), (), "a FIFO"),
]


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
        for what, make, inputs, gone, refused in EARLIER_RECORDS:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                folder, outside = os.path.join(scratch, "set"), os.path.join(scratch, "outside")
                os.mkdir(folder)
                write(outside, "the user's")
                for name in ("f1", "f2", "f3"):
                    write(os.path.join(folder, name), "earlier")
                make(folder, outside)
                outside_text = read(outside)
                left = files_in(folder)
                got = write_set(folder, 1, inputs)
                if refused:
                    path = os.path.join(folder, RECORD)
                    self.assertEqual(got, (1, "cannot write %s: %s%s" % (path, refused, LEFT_AS_IT_IS)))
                else:
                    self.assertIsNone(got)
                    for name in gone:
                        del left[name]
                    left["f0"] = "run of 1"
                    left[RECORD] = MARK + "f0\n"
                self.assertEqual(files_in(folder), left)
                self.assertEqual(read(outside), outside_text)


if __name__ == "__main__":
    unittest.main()
