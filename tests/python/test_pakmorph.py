"""The _pakmorph module, driven by the real interpreter on real deltas."""
import os
import pathlib
import signal
import sys
import subprocess
import tempfile
import threading
import time
import unittest

import _pakmorph

BIN = os.environ["PM_BIN"]
SRC = os.environ["PM_SRC"]
FIXTURES = os.environ.get("PM_FIXTURES", tempfile.gettempdir() + "/pmfixtures")


def mkrpm(*args):
    out = subprocess.run(["bash", SRC + "/tests/fixtures/mkrpm.sh", "-o", FIXTURES, *args],
                         check=True, capture_output=True, text=True).stdout
    return out.strip().splitlines()[-1]


def info_sequence(delta):
    out = subprocess.run([BIN + "/pmrestore", "-i", delta], check=True, capture_output=True,
                         text=True).stdout
    for line in out.splitlines():
        if line.startswith("sequence: "):
            return line[len("sequence: "):]
    raise AssertionError("no sequence line in " + out)


def open_fds():
    return set(os.listdir("/proc/self/fd"))


class ReadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.tmp.name
        old = mkrpm("-n", "pypkg", "-v", "1.0")
        new = mkrpm("-n", "pypkg", "-v", "1.1")
        cls.standard = d + "/std.pmr"
        cls.rpmonly = d + "/rpmonly.pmr"
        subprocess.run([BIN + "/pmcreate", old, new, cls.standard], check=True)
        subprocess.run([BIN + "/pmcreate", "-r", old, new, cls.rpmonly], check=True)
        # Version 4: the target header rebuilt by the records, a reduced one
        # as the delta's package header.
        cls.v4 = d + "/v4.pmr"
        subprocess.run([BIN + "/pmcreate", "-V", "4", old, new, cls.v4], check=True)
        # Version 4 with a gzip file diffed by its contents and an LLVM
        # bitcode file diffed by its tokens (member tables of two kinds).
        gz = {}
        for v in ("1.0", "1.1"):
            text = "".join("line %d %s\n" % (i, v if i % 50 == 0 else "") for i in range(3000))
            gz[v] = subprocess.run(["gzip", "-9n"], input=text.encode(), stdout=subprocess.PIPE,
                                   check=True).stdout
            with open("%s/page-%s.gz" % (d, v), "wb") as f:
                f.write(gz[v])
            csrc = "int f(int x) { return x * %s; }\nconst char *v = \"%s\";\n" % (v[-1], v)
            subprocess.run(["clang-14", "-x", "c", "-c", "-emit-llvm", "-O2", "-o",
                            "%s/m-%s.bc" % (d, v), "-"], input=csrc.encode(), check=True)
        gzold = mkrpm("-n", "pygz", "-v", "1.0", "-f", d + "/page-1.0.gz:share/page.1.gz",
                      "-f", d + "/m-1.0.bc:lib/m.bc")
        gznew = mkrpm("-n", "pygz", "-v", "1.1", "-f", d + "/page-1.1.gz:share/page.1.gz",
                      "-f", d + "/m-1.1.bc:lib/m.bc")
        cls.members = d + "/members.pmr"
        subprocess.run([BIN + "/pmcreate", "-V", "4", gzold, gznew, cls.members], check=True)
        manyold = mkrpm("-n", "pymany", "-v", "1.0", "-k", "4", "-x", "many=3000")
        manynew = mkrpm("-n", "pymany", "-v", "1.1", "-k", "4", "-x", "many=3000")
        cls.many = d + "/many.pmr"
        subprocess.run([BIN + "/pmcreate", manyold, manynew, cls.many], check=True)
        # zstd payloads (rpm's w19T4.zstdio) in a zstd-compressed delta.
        zold = mkrpm("-n", "pyzstd", "-v", "1.0", "-c", "w19T4.zstdio")
        znew = mkrpm("-n", "pyzstd", "-v", "1.1", "-c", "w19T4.zstdio")
        cls.zstd = d + "/zstd.pmr"
        subprocess.run([BIN + "/pmcreate", "-z", "zstd.19", zold, znew, cls.zstd], check=True)
        cls.notdelta = d + "/not.pmr"
        with open(cls.notdelta, "wb") as f:
            f.write(b"this is not a delta at all")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def check_delta(self, path, old_nevr, nevr, seqlen=None):
        r = _pakmorph.read(path)
        self.assertEqual(set(r), {"old_nevr", "nevr", "seq"})
        self.assertEqual(r["old_nevr"], old_nevr)
        self.assertEqual(r["nevr"], nevr)
        # pmrestore -i prints "old_nevr-" followed by the same hex digits.
        self.assertEqual(old_nevr + "-" + r["seq"], info_sequence(path))
        self.assertEqual(r["seq"], r["seq"].lower())
        if seqlen is not None:
            self.assertEqual(len(r["seq"]), 2 * seqlen)
        return r

    def test_standard_and_rpm_only(self):
        r = self.check_delta(self.standard, "pypkg-1.0-1", "pypkg-1.1-1")
        self.assertGreater(len(r["seq"]), 32)
        self.check_delta(self.rpmonly, "pypkg-1.0-1", "pypkg-1.1-1", seqlen=16)
        self.assertEqual(self.check_delta(self.v4, "pypkg-1.0-1", "pypkg-1.1-1")["seq"], r["seq"])

    def test_version_4_with_compressed_members(self):
        self.check_delta(self.members, "pygz-1.0-1", "pygz-1.1-1")
        info = subprocess.run([BIN + "/pmrestore", "-i", self.members], stdout=subprocess.PIPE,
                              check=True, text=True).stdout
        self.assertRegex(info, r"target members: 2 \(.*; gzip 1, bitcode 1\)")

    def test_zstd_delta_of_zstd_packages(self):
        self.check_delta(self.zstd, "pyzstd-1.0-1", "pyzstd-1.1-1")

    def test_long_sequence_comes_back_whole(self):
        r = self.check_delta(self.many, "pymany-1.0-1", "pymany-1.1-1")
        self.assertGreater(len(r["seq"]), 32)

    def test_bad_file_raises_and_interpreter_survives(self):
        err = subprocess.run(
            [sys.executable, "-c",
             "import _pakmorph, sys\n"
             "try:\n    _pakmorph.read(sys.argv[1])\n"
             "except ValueError as e:\n    print('raised', e)\n"
             "print('alive')\n", self.notdelta],
            capture_output=True, text=True, env=os.environ)
        self.assertEqual(err.stdout, "raised %s: not a pakmorph\nalive\n" % self.notdelta)
        self.assertEqual(err.stderr, "%s: not a pakmorph\n" % self.notdelta)
        missing = self.tmp.name + "/missing.pmr"
        with self.assertRaises(FileNotFoundError) as e:
            _pakmorph.read(missing)
        self.assertEqual(e.exception.errno, 2)
        self.assertEqual(e.exception.filename, missing)

    def test_file_names_as_the_os_module_takes_them(self):
        want = self.check_delta(self.standard, "pypkg-1.0-1", "pypkg-1.1-1")
        self.assertEqual(_pakmorph.read(pathlib.Path(self.standard)), want)
        self.assertEqual(_pakmorph.read(os.fsencode(self.standard)), want)
        odd = os.fsencode(self.tmp.name) + b"/\xff\xfe-not-utf8.pmr"
        os.symlink(self.standard, odd)
        try:
            self.assertEqual(_pakmorph.read(odd), want)
            self.assertEqual(_pakmorph.read(os.fsdecode(odd)), want)
        finally:
            os.unlink(odd)

    def test_hostile_deltas_raise_with_the_readers_line(self):
        # An rpm-only delta whose target NEVR length is beyond any NEVR:
        # refused before anything is allocated, the line in the exception.
        with open(self.rpmonly, "rb") as f:
            data = bytearray(f.read())
        bad = self.tmp.name + "/huge-nevr.pmr"
        data[8:12] = (1 << 30).to_bytes(4, "big")
        with open(bad, "wb") as f:
            f.write(data)
        with self.assertRaises(ValueError) as e:
            _pakmorph.read(bad)
        self.assertEqual(str(e.exception), bad + ": corrupt delta: nevr longer than 4096 bytes")

    def test_a_fifo_blocks_without_the_interpreter_lock_and_signals_interrupt_it(self):
        fifo = self.tmp.name + "/fifo"
        os.mkfifo(fifo)
        ticks = []
        stop = threading.Event()

        def tick():
            while not stop.is_set():
                ticks.append(1)
                time.sleep(0.01)

        class Interrupted(Exception):
            pass

        def on_alarm(signum, frame):
            raise Interrupted()

        old = signal.signal(signal.SIGALRM, on_alarm)
        t = threading.Thread(target=tick)
        t.start()
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.5)
            with self.assertRaises(Interrupted):
                _pakmorph.read(fifo)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, old)
            stop.set()
            t.join()
            os.unlink(fifo)
        # The other thread ran while the child waited on the FIFO.
        self.assertGreater(len(ticks), 5)
        with self.assertRaises(ChildProcessError):
            os.waitpid(-1, os.WNOHANG)

    def test_dash_reads_standard_input(self):
        saved = os.dup(0)
        try:
            with open(self.standard, "rb") as f:
                os.dup2(f.fileno(), 0)
            r = _pakmorph.read("-")
        finally:
            os.dup2(saved, 0)
            os.close(saved)
        self.assertEqual(r["nevr"], "pypkg-1.1-1")

    def test_argument_errors(self):
        for args in [(), (1,), (None,), ("a", "b")]:
            with self.assertRaises(TypeError):
                _pakmorph.read(*args)
        with self.assertRaises(ChildProcessError):
            os.waitpid(-1, os.WNOHANG)

    def test_many_calls_leave_no_children_or_descriptors(self):
        before = open_fds()
        for i in range(200):
            if i % 2:
                self.assertEqual(_pakmorph.read(self.rpmonly)["nevr"], "pypkg-1.1-1")
            else:
                devnull = os.open(os.devnull, os.O_WRONLY)
                saved = os.dup(2)
                os.dup2(devnull, 2)
                try:
                    with self.assertRaises(ValueError):
                        _pakmorph.read(self.notdelta)
                finally:
                    os.dup2(saved, 2)
                    os.close(saved)
                    os.close(devnull)
        self.assertEqual(open_fds(), before)
        with self.assertRaises(ChildProcessError):
            os.waitpid(-1, os.WNOHANG)


if __name__ == "__main__":
    unittest.main()
