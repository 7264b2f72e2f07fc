#!/usr/bin/env python3
"""The method table and the generator's checks of it."""

import contextlib
import hashlib
import io
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "generator"))
sys.dont_write_bytecode = True  # the checkout stays as it was
import hidlgen  # noqa: E402
import table  # noqa: E402

TABLE = os.path.join(ROOT, "method_table.txt")
HIDLGEN = os.path.join(ROOT, "generator", "hidlgen.py")
VENDOR = "vendor.tulk.hardware.wifi.supplicant@1.2::"

# A small table that passes, and the faults the checks must catch in it.
GOOD = """\
package android.hidl.base@1.0 published
interface IBase
package test.pkg@1.0
import android.hidl.base@1.0
type Id uint32
struct Rec size 24 align 8
  field uint32 code 0
  field string text 8
interface IParent : IBase
  1 first (string a) -> (Rec status)
  2 second oneway (Id id)
interface IChild : IParent
  3 third (vec<Rec> all, uint8[6] mac) -> (Rec status, IParent peer)
"""


def refusal(table_text):
    try:
        table.Table(table.parse(table_text.splitlines())).check()
    except table.TableError as e:
        return e.line, str(e)
    return None


class MethodTableTest(unittest.TestCase):
    def setUp(self):
        self.table = table.load(TABLE)

    def test_vendor_interfaces_have_the_chains_and_inherited_counts_of_their_parts(self):
        cases = [
            ("ISupplicantP2pIface", 5, 55, 2),
            ("ISupplicantStaIface", 6, 49, 2),
            ("ISupplicantStaIfaceCallbackEx", 2, 0, 1),
            ("ISupplicantStaNetwork", 6, 88, 3),
            ("ISupplicantStaNetworkCallbackEx", 3, 3, 1),
        ]
        for name, chain_length, inherited, own in cases:
            with self.subTest(name):
                interface = self.table.interface(VENDOR + name)
                chain = self.table.chain(interface)
                self.assertEqual(len(chain), chain_length)
                self.assertEqual(chain[-1].fq_name, "android.hidl.base@1.0::IBase")
                self.assertEqual(sum(len(a.methods) for a in chain[1:]), inherited)
                self.assertEqual(len(interface.methods), own)

    def test_oneway_methods_are_the_callbacks(self):
        oneway = sorted(i.name + "." + m.name
                        for p in self.table.ordered if "supplicant" in p.name
                        for i in p.interfaces.values()
                        for m in i.methods if m.oneway)
        self.assertEqual(oneway, [
            "ISupplicantStaIfaceCallbackEx.onEventEx",
            "ISupplicantStaNetworkCallback.onNetworkEapIdentityRequest",
            "ISupplicantStaNetworkCallback.onNetworkEapSimGsmAuthRequest",
            "ISupplicantStaNetworkCallback.onNetworkEapSimUmtsAuthRequest",
            "ISupplicantStaNetworkCallbackEx.onNetworkEventEx",
        ])

    def test_digest_is_the_sha256_of_the_canonical_rows_and_repeats(self):
        interface = self.table.interface(VENDOR + "ISupplicantStaIfaceCallbackEx")
        text = self.table.canonical(interface)
        self.assertEqual(text, "interface " + VENDOR + "ISupplicantStaIfaceCallbackEx"
                         " : android.hidl.base@1.0::IBase\n  1 onEventEx oneway (string event)\n")
        self.assertEqual(self.table.canonical(table.load(TABLE).interface(interface.fq_name)), text)
        self.assertEqual(len(hashlib.sha256(text.encode()).hexdigest()), 64)

    def test_code_is_written_the_same_each_time(self):
        cases = [("types", "android.hardware.wifi.supplicant@1.0", ("types.h", "types.cpp")),
                 ("interfaces", "platform.hidl.gentest@1.0",
                  ("IGenPeer.h", "IGenTest.h", "IGenTestEx.h", "interfaces.cpp")),
                 ("unmodelled", "platform.hidl.gentest@1.0", ("unmodelled.h",))]
        for command, package, files in cases:
            with self.subTest(command):
                texts = []
                for _ in range(2):
                    with tempfile.TemporaryDirectory() as out:
                        self.assertEqual(hidlgen.main(["hidlgen", command, TABLE, package, out]), 0)
                        folder = os.path.join(out, table.folder_of(package))
                        texts.append([])
                        for n in files:
                            with open(os.path.join(folder, n)) as f:
                                texts[-1].append(f.read())
                self.assertEqual(texts[0], texts[1])

    def test_struct_layouts_are_asserted_in_the_code(self):
        with tempfile.TemporaryDirectory() as out:
            hidlgen.main(["hidlgen", "types", TABLE, "android.hardware.wifi.supplicant@1.0", out])
            with open(os.path.join(out, "android/hardware/wifi/supplicant/1.0/types.h")) as f:
                header = f.read()
        self.assertIn("static_assert(offsetof(SupplicantStatus, debugMessage) == 8", header)
        self.assertIn("static_assert(sizeof(NetworkResponseEapSimUmtsAuthParams) == 48", header)

    def test_codes_and_oneway_marks_come_from_the_rows(self):
        with tempfile.TemporaryDirectory() as out:
            hidlgen.main(["hidlgen", "interfaces", TABLE, "platform.hidl.gentest@1.0", out])
            with open(os.path.join(out, "platform/hidl/gentest/1.0/IGenTestEx.h")) as f:
                header = f.read()
            with open(os.path.join(out, "platform/hidl/gentest/1.0/interfaces.cpp")) as f:
                source = f.read()
        # The child's codes follow its parent's, through the base of Codes.
        self.assertIn("struct Codes : ::platform::hidl::gentest::V1_0::IGenTest::Codes {", header)
        self.assertIn("static constexpr uint32_t extra = 8;", header)
        # Every method along the chain, with its mark and its declaring token.
        self.assertIn("kMethods = {{", header)
        self.assertIn('{IGenTestEx::Codes::post, "post", true, "platform.hidl.gentest@1.0::IGenTest"},', header)
        self.assertIn('{IGenTestEx::Codes::extra, "extra", false, "platform.hidl.gentest@1.0::IGenTestEx"},', header)
        # The stub and the proxy use the names.
        self.assertIn("case IGenTestEx::Codes::post:", source)
        self.assertIn("transact(IGenTest::Codes::post, _hidl_data, &_hidl_reply, "
                      "::android::hardware::IBinder::FLAG_ONEWAY)", source)

    def test_outputs_go_only_into_a_folder_that_is_there(self):
        with tempfile.TemporaryDirectory() as scratch:
            a_file = os.path.join(scratch, "file")
            with open(a_file, "w") as f:
                f.write("kept\n")
            cases = [
                ("a missing folder and its parent", os.path.join(scratch, "none", "gen"), 1,
                 "none/gen: no such folder"),
                ("a file", a_file, 1, "file: not a folder"),
                ("a folder that is there", scratch, 0, ""),
            ]
            for what, out, status, says in cases:
                with self.subTest(what):
                    err = io.StringIO()
                    with contextlib.redirect_stderr(err):
                        got = hidlgen.main(["hidlgen", "types", TABLE, "vendor.tulk.hardware.power@4.0", out])
                    self.assertEqual(got, status, err.getvalue())
                    self.assertIn(says, err.getvalue())
            self.assertFalse(os.path.exists(os.path.join(scratch, "none")))
            with open(a_file) as f:
                self.assertEqual(f.read(), "kept\n")
            self.assertTrue(os.path.isfile(os.path.join(scratch, "vendor/tulk/hardware/power/4.0/types.h")))

    def test_a_package_folder_that_cannot_be_made_is_one_line_naming_it(self):
        """A file, or a link to nothing, where a folder of the package goes."""
        for what, make, reason in [
                ("a file", lambda path: open(path, "w").close(), "Not a directory"),
                ("a link to nothing", lambda path: os.symlink("nowhere", path), "a symbolic link to nothing is there")]:
            for level in ("platform", "platform/hidl/gentest/1.0"):
                with self.subTest(what + " at " + level), tempfile.TemporaryDirectory() as out:
                    os.makedirs(os.path.dirname(os.path.join(out, level)), exist_ok=True)
                    make(os.path.join(out, level))
                    err = io.StringIO()
                    with contextlib.redirect_stderr(err):
                        got = hidlgen.main(["hidlgen", "types", TABLE, "platform.hidl.gentest@1.0", out])
                    self.assertEqual((got, err.getvalue()), (1, "hidlgen: cannot make the folder %s: %s\n"
                                                             % (os.path.join(out, level), reason)))

    def test_an_empty_outdir_names_no_folder(self):
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            got = hidlgen.main(["hidlgen", "types", TABLE, "platform.hidl.gentest@1.0", ""])
        self.assertEqual((got, err.getvalue()), (2, "hidlgen: OUTDIR: the folder's name is empty\n"))

    def test_a_package_with_nothing_to_generate_is_one_line_and_nothing_made(self):
        small = GOOD + "package test.empty@1.0\npackage test.standin@1.0\nimport android.hidl.base@1.0\n" \
            "interface IStand : IBase stand-in\n"
        cases = [
            ("types", TABLE, "android.hidl.base@1.0",
             "android.hidl.base@1.0 has no type, struct or interface to generate (IBase is the runtime's own)"),
            ("interfaces", TABLE, "android.hidl.base@1.0",
             "android.hidl.base@1.0 has no interface to generate (IBase is the runtime's own)"),
            ("unmodelled", TABLE, "android.hidl.base@1.0",
             "android.hidl.base@1.0 has no interface with methods to generate (IBase is the runtime's own)"),
            ("types", small, "test.empty@1.0", "test.empty@1.0 has no type, struct or interface to generate"),
            ("interfaces", small, "test.empty@1.0", "test.empty@1.0 has no interface to generate"),
            ("unmodelled", small, "test.standin@1.0", "test.standin@1.0 has no interface with methods to generate"),
        ]
        with tempfile.TemporaryDirectory() as scratch:
            small_table = os.path.join(scratch, "small.txt")
            with open(small_table, "w") as f:
                f.write(small)
            out = os.path.join(scratch, "out")
            os.mkdir(out)
            for command, table_path, package, says in cases:
                with self.subTest(command + " " + package):
                    table_path = small_table if table_path is small else table_path
                    err = io.StringIO()
                    with contextlib.redirect_stderr(err):
                        got = hidlgen.main(["hidlgen", command, table_path, package, out])
                    self.assertEqual((got, err.getvalue()), (2, "hidlgen: %s\n" % says))
                    self.assertEqual(os.listdir(out), [])

    def test_command_line(self):
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
            f.write(GOOD.replace("  2 second", "  4 second"))
        try:
            self.assertEqual(hidlgen.main(["hidlgen", "check", TABLE]), 0)
            self.assertEqual(hidlgen.main(["hidlgen", "check", f.name]), 2)
            self.assertEqual(hidlgen.main(["hidlgen", "digest", TABLE, VENDOR + "INone"]), 2)
        finally:
            os.unlink(f.name)


# hidlgen as a program of its own that sends itself a signal as it is about
# to write its second temporary file, the first being on disk then, or
# (HIDLGEN_TEST_MOMENT=rename) as it is about to rename the first into place.
INTERRUPTED_RUN = """
import os, sys
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(sys.argv[1]))
import hidlgen
run_files = hidlgen.run_files
moment = os.environ.get("HIDLGEN_TEST_MOMENT", "write")
def interrupt():
    os.kill(os.getpid(), int(os.environ["HIDLGEN_TEST_SIGNAL"]))
create_temporary = run_files.create_temporary
def interrupting(*args):
    if moment == "write" and run_files._temporaries:
        interrupt()
    return create_temporary(*args)
rename = os.rename
def renaming(*args):
    if moment == "rename":
        interrupt()
    return rename(*args)
run_files.create_temporary = interrupting
os.rename = renaming
run_files.handle_interrupts()
sys.exit(hidlgen.main(sys.argv[1:]))
"""

# The table of an earlier run of GOOD's package: one interface more and a
# method named otherwise, so that a rerun drops a header and rewrites the rest.
EARLIER = GOOD.replace("  1 first", "  1 begin") + "interface IGone : IBase\n  1 gone ()\n"


def loading_modules(child):
    """Waits until the child has mapped _hashlib, the compiled half of the
    generator's first import: its first lines have run, and its modules are
    loading. The moment it was seen."""
    deadline = time.monotonic() + 30
    while child.poll() is None and time.monotonic() < deadline:
        try:
            with open("/proc/%d/maps" % child.pid) as f:
                if "_hashlib" in f.read():
                    break
        except OSError:
            pass
        time.sleep(0.0005)
    return time.monotonic()


def recorded_names(text):
    """A set's record with the names it gives alone, without what identifies
    each file (which differs from one run to the next)."""
    lines = text.split("\n")
    return "\n".join(lines[:1] + [line.split(" ", 4)[-1] for line in lines[1:]])


def files_in(folder):
    """Each file under the folder with its text (a set's record with the
    names it gives), each link with where it leads, and each FIFO as
    such."""
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            if os.path.islink(path):
                found[os.path.relpath(path, folder)] = "-> " + os.readlink(path)
                continue
            if stat.S_ISFIFO(os.lstat(path).st_mode):
                found[os.path.relpath(path, folder)] = "a FIFO"
                continue
            with open(path) as f:
                text = f.read()
            found[os.path.relpath(path, folder)] = recorded_names(text) if name.startswith(".written-by-") else text
    return found


class OutputFilesTest(unittest.TestCase):
    """How a generating run writes: modes, interruptions, names of one file."""

    PACKAGE = "platform.hidl.gentest@1.0"  # four outputs

    def generate(self, table_path, out):
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            status = hidlgen.main(["hidlgen", "interfaces", table_path, self.PACKAGE, out])
        return status, err.getvalue()

    def test_a_new_file_has_the_mode_the_umask_leaves_and_a_replaced_one_keeps_its_own(self):
        with tempfile.TemporaryDirectory() as out:
            folder = os.path.join(out, table.folder_of(self.PACKAGE))
            os.makedirs(folder)
            replaced = os.path.join(folder, "IGenTest.h")
            with open(replaced, "w") as f:
                f.write("old\n")
            os.chmod(replaced, 0o604)
            umask = os.umask(0o027)
            try:
                status, err = self.generate(TABLE, out)
            finally:
                os.umask(umask)
            self.assertEqual(status, 0, err)
            modes = {n: stat.S_IMODE(os.stat(os.path.join(folder, n)).st_mode) for n in os.listdir(folder)}
            self.assertEqual(modes, {"IGenPeer.h": 0o640, "IGenTest.h": 0o604, "IGenTestEx.h": 0o640,
                                     "interfaces.cpp": 0o640, ".written-by-hidlgen-interfaces": 0o640})

    def test_an_interruption_removes_the_temporaries_and_no_output_is_written(self):
        for signum in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal.Signals(signum).name), tempfile.TemporaryDirectory() as out:
                run = subprocess.run(
                    [sys.executable, "-c", INTERRUPTED_RUN, HIDLGEN, "interfaces", TABLE, self.PACKAGE, out],
                    env=dict(os.environ, HIDLGEN_TEST_SIGNAL=str(int(signum))),
                    capture_output=True, text=True, timeout=60)
                self.assertEqual(run.returncode, -signum, run.stderr)
                self.assertEqual(run.stderr, "")
                self.assertEqual(files_in(out), {})

    def test_an_interrupt_at_any_time_from_the_first_lines_ends_the_run_by_it_with_all_or_nothing(self):
        """SIGINT at moments spread over a whole run from its first lines
        (before them the interpreter starts, which test_an_interrupt_while_
        the_interpreter_starts_waits_for_it covers): the modules loading,
        the table read, the code generated, the outputs written."""
        def run(interrupt_after):
            with tempfile.TemporaryDirectory() as out:
                child = subprocess.Popen([sys.executable, HIDLGEN, "interfaces", TABLE, self.PACKAGE, out],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                started = loading_modules(child)
                if interrupt_after is not None:
                    time.sleep(interrupt_after)  # the moment of the interrupt, not a wait for an effect
                    child.send_signal(signal.SIGINT)
                _, err = child.communicate(timeout=60)
                took = time.monotonic() - started
                made = [os.path.relpath(os.path.join(root, n), out)
                        for root, folders, files in os.walk(out) for n in folders + files]
                return child.returncode, err, sorted(made), took

        status, err, whole, took = run(None)
        self.assertEqual((status, err), (0, ""))
        for i in range(20):
            at = took * i / 20
            with self.subTest("%.0f ms" % (at * 1000)):
                status, err, made, _ = run(at)
                self.assertIn(status, (-signal.SIGINT, 0))
                self.assertEqual(err, "")
                self.assertIn(made, ([], whole))

    def test_an_interrupt_while_the_interpreter_starts_waits_for_it(self):
        """Run as a program, its first line starts the interpreter with
        SIGINT held back until the generator can end the run by it: SIGINT
        at moments spread over the interpreter's start and the run's first
        lines ends the run by the signal, never with the interpreter's own
        "Fatal Python error" lines or a traceback."""
        def run(interrupt_after):
            child = subprocess.Popen([HIDLGEN, "check", TABLE], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     text=True, restore_signals=True,
                                     preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
            started = time.monotonic()
            if interrupt_after is not None:
                time.sleep(interrupt_after)  # the moment of the interrupt, not a wait for an effect
                child.send_signal(signal.SIGINT)
            _, err = child.communicate(timeout=60)
            return child.returncode, err, time.monotonic() - started

        status, err, took = run(None)
        self.assertEqual((status, err), (0, ""))
        for i in range(40):
            at = took * i / 40
            with self.subTest("%.1f ms" % (at * 1000)):
                status, err, _ = run(at)
                self.assertIn(status, (-signal.SIGINT, 0))
                self.assertEqual(err, "")

    def refused(self, cases, wanted):
        """Each case's files made in the package's folder (make(folder,
        table_copy)): the run is refused with the status wanted and one line
        holding says, and leaves every file as it was."""
        for what, make, says in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                table_copy = os.path.join(scratch, "table.txt")
                with open(TABLE) as src, open(table_copy, "w") as dst:
                    dst.write(src.read())
                with open(os.path.join(scratch, "notes.txt"), "w") as f:
                    f.write("the user's\n")
                out = os.path.join(scratch, "out")
                folder = os.path.join(out, table.folder_of(self.PACKAGE))
                os.makedirs(folder)
                make(folder, table_copy)
                before = files_in(scratch)
                status, err = self.generate(table_copy, out)
                self.assertEqual(status, wanted, err)
                self.assertIn(says, err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertEqual(files_in(scratch), before)

    def test_outputs_that_are_one_file_or_the_table_are_refused_before_any_is_written(self):
        self.refused([
            ("an output hard-linked to the table", lambda f, t: os.link(t, os.path.join(f, "IGenPeer.h")),
             "the method table read cannot also be the generated IGenPeer.h written"),
        ], 2)

    def test_anything_but_a_file_at_an_outputs_name_is_refused_and_left_as_it_is(self):
        """The generated files are the generator's own: a link at one of
        their names is the user's, and so is the file it leads to, wherever
        that is."""
        def link(name, target):
            return lambda folder, table_copy: os.symlink(target(folder, table_copy), os.path.join(folder, name))

        def refusal(name, what):
            return "%s: %s is there, where the tool writes a file of its own; left as it is\n" % (name, what)

        self.refused([
            ("a link to another output", link("IGenTestEx.h", lambda f, t: "IGenTest.h"),
             refusal("IGenTestEx.h", "a symbolic link")),
            ("links to one file yet to be", lambda f, t: (
                os.symlink("new.h", os.path.join(f, "IGenTest.h")),
                os.symlink("new.h", os.path.join(f, "IGenTestEx.h"))),
             refusal("IGenTest.h", "a symbolic link")),
            ("a link to the table", link("IGenPeer.h", lambda f, t: t), refusal("IGenPeer.h", "a symbolic link")),
            ("a link to a file outside", link("interfaces.cpp", lambda f, t: os.path.join(os.path.dirname(t), "notes.txt")),
             refusal("interfaces.cpp", "a symbolic link")),
            ("a FIFO", lambda f, t: os.mkfifo(os.path.join(f, "IGenTest.h")), refusal("IGenTest.h", "a FIFO")),
            ("a folder", lambda f, t: os.mkdir(os.path.join(f, "IGenTest.h")), refusal("IGenTest.h", "a folder")),
        ], 1)


class RerunTest(unittest.TestCase):
    """A rerun into the folder of an earlier one: the files the earlier
    run's record names and the rerun does not write go with its outputs'
    renames, and only them: a header of the generator's naming written by
    hand, even one that begins with the generator's first line, or a link
    there, stays."""

    PACKAGE = "test.pkg@1.0"
    RECORD = ".written-by-hidlgen-interfaces"
    USERS = {"notes.txt": "mine\n", "Info.h": "mine\n", "IGone.h.orig": "mine\n", "IMine.h": "// mine\n",
             "ICopied.h": "// Generated by hidlgen.py from the method table: do not edit.\n// copied by hand\n"}

    def setUp(self):
        self.scratch = tempfile.mkdtemp()
        self.earlier, self.table = (os.path.join(self.scratch, n) for n in ("earlier.txt", "table.txt"))
        for path, text in ((self.earlier, EARLIER), (self.table, GOOD)):
            with open(path, "w") as f:
                f.write(text)
        fresh = os.path.join(self.scratch, "fresh")
        os.mkdir(fresh)
        self.assertEqual(self.generate("interfaces", self.table, fresh), (0, ""))
        self.new_set = files_in(os.path.join(fresh, table.folder_of(self.PACKAGE)))
        self.out = os.path.join(self.scratch, "out")
        self.folder = os.path.join(self.out, table.folder_of(self.PACKAGE))
        os.makedirs(self.folder)
        for command in ("types", "interfaces"):
            self.assertEqual(self.generate(command, self.earlier, self.out), (0, ""))
        for name, text in self.USERS.items():
            with open(os.path.join(self.folder, name), "w") as f:
                f.write(text)
        os.symlink("notes.txt", os.path.join(self.folder, "ILinked.h"))
        self.before = files_in(self.folder)
        self.assertIn("IGone.h", self.before)

    def tearDown(self):
        shutil.rmtree(self.scratch)

    def generate(self, command, table_path, out):
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            status = hidlgen.main(["hidlgen", command, table_path, self.PACKAGE, out])
        return status, err.getvalue()

    def expected_after(self):
        """The new set beside the types and the user's files: the earlier
        interface that the table no longer has is gone."""
        after = {n: t for n, t in self.before.items() if n != "IGone.h"}
        after.update(self.new_set)
        return after

    def test_a_rerun_leaves_the_new_set_and_every_file_it_did_not_write(self):
        self.assertEqual(self.generate("interfaces", self.table, self.out), (0, ""))
        self.assertEqual(files_in(self.folder), self.expected_after())

    def test_a_folder_without_the_commands_record_loses_nothing(self):
        """As one written before records were kept, or with another
        command's record alone."""
        os.unlink(os.path.join(self.folder, self.RECORD))
        self.assertEqual(self.generate("interfaces", self.table, self.out), (0, ""))
        after = dict(self.before)
        del after[self.RECORD]
        after.update(self.new_set)
        self.assertEqual(files_in(self.folder), after)

    def test_files_of_the_earlier_set_that_are_hard_links_of_one_another_are_replaced(self):
        """As a tool that merges equal files leaves them: each name is
        renamed over on its own."""
        first, second = (os.path.join(self.folder, n) for n in ("IParent.h", "IChild.h"))
        os.unlink(second)
        os.link(first, second)
        self.assertEqual(self.generate("interfaces", self.table, self.out), (0, ""))
        self.assertEqual(files_in(self.folder), self.expected_after())

    def test_an_interrupt_leaves_the_earlier_set_or_the_new_one_whole(self):
        cases = [("while the outputs are written", "write", self.before),
                 ("while they are put in place", "rename", self.expected_after())]
        for what, moment, left in cases:
            with self.subTest(what):
                run = subprocess.run(
                    [sys.executable, "-c", INTERRUPTED_RUN, HIDLGEN, "interfaces", self.table, self.PACKAGE,
                     self.out],
                    env=dict(os.environ, HIDLGEN_TEST_SIGNAL=str(int(signal.SIGINT)), HIDLGEN_TEST_MOMENT=moment),
                    capture_output=True, text=True, timeout=60)
                self.assertEqual((run.returncode, run.stderr), (-signal.SIGINT, ""))
                self.assertEqual(files_in(self.folder), left)


class StandardStreamsTest(unittest.TestCase):
    """hidlgen run as a program with its standard output closed, full or a
    pipe whose reader left, or its standard input closed: one line or none
    and a status, never a traceback; a run that prints nothing loses
    nothing."""

    CALLBACK = VENDOR + "ISupplicantStaIfaceCallbackEx"
    LOST = "hidlgen: cannot write the standard output: "

    def run_hidlgen(self, args, output, closed_stdin=False):
        """(status, standard error) of a run with its standard output as
        output says: "closed", "full" or "reader left"."""
        shell = 'exec "$@"' + (" >&-" if output == "closed" else "") + (" <&-" if closed_stdin else "")
        argv = ["/bin/sh", "-c", shell, "sh", HIDLGEN] + args
        if output == "full":
            with open("/dev/full", "w") as full:
                run = subprocess.run(argv, stdout=full, stderr=subprocess.PIPE, text=True, timeout=60)
        elif output == "reader left":
            reader, writer = os.pipe()
            os.close(reader)
            try:
                run = subprocess.run(argv, stdout=writer, stderr=subprocess.PIPE, text=True, timeout=60)
            finally:
                os.close(writer)
        else:
            run = subprocess.run(argv, stderr=subprocess.PIPE, text=True, timeout=60)
        return run.returncode, run.stderr

    def test_each_ends_with_its_line_and_status(self):
        with tempfile.TemporaryDirectory() as out:
            cases = [
                ("check, which prints nothing", ["check", TABLE], "closed", (0, "")),
                ("types, which print nothing", ["types", TABLE, "vendor.tulk.hardware.power@4.0", out], "closed",
                 (0, "")),
                ("interfaces", ["interfaces", TABLE, "platform.hidl.gentest@1.0", out], "closed", (0, "")),
                ("the usage asked for", ["--help"], "reader left", (1, self.LOST + "the reader closed the pipe\n")),
                ("canonical rows", ["canonical", TABLE, self.CALLBACK], "reader left",
                 (1, self.LOST + "the reader closed the pipe\n")),
                ("canonical rows", ["canonical", TABLE, self.CALLBACK], "closed", (1, self.LOST + "it is closed\n")),
                ("a digest", ["digest", TABLE, self.CALLBACK], "full", (1, self.LOST + "No space left on device\n")),
            ]
            for what, args, output, ended in cases:
                with self.subTest(what + ", standard output " + output):
                    self.assertEqual(self.run_hidlgen(args, output), ended)
            self.assertEqual(sorted(os.listdir(os.path.join(out, "vendor/tulk/hardware/power/4.0"))),
                             [".written-by-hidlgen-types", "types.cpp", "types.h"])
            written = os.listdir(os.path.join(out, "platform/hidl/gentest/1.0"))
            self.assertIn(".written-by-hidlgen-interfaces", written)
            self.assertEqual(len(written), 5)

    def test_a_closed_standard_input_named_as_the_table_is_said_closed(self):
        self.assertEqual(self.run_hidlgen(["check", "/dev/stdin"], "closed", closed_stdin=True),
                         (2, "hidlgen: /dev/stdin: cannot read: it is closed\n"))


class TableChecksTest(unittest.TestCase):
    def test_the_small_table_passes(self):
        self.assertIsNone(refusal(GOOD))

    def test_faults_are_refused_on_their_line(self):
        cases = [
            ("a gap in the codes", GOOD.replace("  2 second", "  4 second"), 11, "code 4"),
            ("codes not from 1", GOOD.replace("  1 first", "  0 first"), 10, "code 0"),
            ("child codes before the parent's end",
             GOOD.replace("  3 third", "  2 third"), 13, "code 2"),
            ("an unknown type", GOOD.replace("(Id id)", "(Nope id)"), 11, "unknown type Nope"),
            ("an unknown parent", GOOD.replace("IChild : IParent", "IChild : IMissing"), 12,
             "unknown type IMissing"),
            ("a struct size that is not its layout",
             GOOD.replace("size 24 align 8", "size 20 align 8"), 6, "not 20"),
            ("a field offset that is not its layout",
             GOOD.replace("field string text 8", "field string text 4"), 8, "not 4"),
            ("a name twice along the chain", GOOD.replace("3 third", "3 first"), 13, "declared twice"),
            ("results of a oneway method", GOOD.replace("(Id id)", "(Id id) -> (Rec r)"), 11,
             "no results"),
            ("a chain that does not end at IBase",
             GOOD.replace("interface IParent : IBase", "interface IParent"), 9, "does not end at IBase"),
            ("a row before any package", "type X uint8\n" + GOOD, 1, "before the first package"),
            ("a malformed method row", GOOD.replace("  2 second oneway (Id id)", "  2 second Id id"),
             11, "CODE NAME"),
            ("a type nested in no interface of its package",
             GOOD.replace("type Id uint32", "type INone.Id uint32"), 5, "not an interface of test.pkg@1.0"),
            ("an interface whose header is the types command's", GOOD.replace("IChild", "types"), 12,
             "the header of interface types would be types.h, the types command's file"),
            ("an interface whose header is the unmodelled command's", GOOD.replace("IChild", "unmodelled"), 12,
             "unmodelled.h, the unmodelled command's file"),
        ]
        for what, text, line, message in cases:
            with self.subTest(what):
                got = refusal(text)
                self.assertIsNotNone(got)
                self.assertEqual(got[0], line, got[1])
                self.assertIn(message, got[1])

    def test_check_refuses_an_interface_that_would_write_another_commands_file(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "table.txt")
            with open(path, "w") as f:
                f.write(GOOD.replace("IChild", "types"))
            run = subprocess.run([HIDLGEN, "check", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 timeout=60)
            self.assertEqual((run.returncode, run.stdout, run.stderr),
                             (2, "", "hidlgen: %s:12: the header of interface types would be types.h, the types "
                                     "command's file\n" % path))


if __name__ == "__main__":
    unittest.main()
