#!/usr/bin/env python3
"""Mutation sweep over three small real deltas: a standard delta and an
rpm-only delta (applied with pmrestore -r) and a delta ISO (applied with
pmisorestore).

usage: mutation_sweep.py --bin DIR --src DIR --fixtures DIR --work DIR
                         [--full | --sample N] [--seed S] [--jobs J]

Mutations of each delta: every byte position xor 0x01, set to 0x00 and set
to 0xff (a mutation that leaves the byte as it was is not run), the file
truncated to every shorter length, and one appended byte (its value drawn
from the seeded generator). --full runs all of them (by hand; it takes a
while); --sample N runs N of each delta's mutations, drawn with the seed
(the default, 400, is what the end-to-end test runs).

Allowed outcomes of one run:
  - exit status 1 with one message line on standard error (the header
    reader's own line before it is allowed, as the readers print it), or
  - exit status 0 with an output whose MD5 is that of the real new file.
Never: a signal, a sanitizer report, more than 5 seconds, a memory limit
reached (512 MiB of address space, or of resident memory for a sanitizer
build), another exit status, or exit status 0 with a wrong output. Every
violation is printed with its mutation and the input is kept in
WORK/violations.
"""
import argparse
import concurrent.futures
import hashlib
import os
import random
import resource
import shutil
import signal
import subprocess
import sys
import time

LIMIT_SECONDS = 5
LIMIT_BYTES = 512 << 20
HEADER_LINES = ("bad header", "header read error")
SANITIZER_MARKS = ("AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "runtime error:")


def md5(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def is_sanitized(program):
    with open(program, "rb") as f:
        return b"__asan_init" in f.read()


def build_deltas(args):
    """The three deltas, the command that applies each and the MD5 wanted."""
    work = args.work
    mk = os.path.join(args.src, "tests/fixtures/mkrpm.sh")

    def mkrpm(*a):
        return subprocess.run(["bash", mk, "-o", args.fixtures, *a], check=True,
                              stdout=subprocess.PIPE).stdout.decode().strip()

    old = mkrpm("-n", "pmsweep", "-v", "1.0", "-k", "2", "-x", "nolink")
    new = mkrpm("-n", "pmsweep", "-v", "1.1", "-k", "2", "-x", "nolink")
    b = args.bin
    std = os.path.join(work, "standard.pm")
    ro = os.path.join(work, "rpmonly.pm")
    quiet = dict(check=True, stdout=subprocess.DEVNULL)
    subprocess.run([b + "/pmcreate", old, new, std], **quiet)
    subprocess.run([b + "/pmcreate", "-r", old, new, ro], **quiet)

    mkiso = os.path.join(args.src, "tests/fixtures/mkiso.sh")
    images = {}
    for name, pkg in (("old", old), ("new", new)):
        tree = os.path.join(work, "tree-" + name)
        os.makedirs(os.path.join(tree, "RPMS"), exist_ok=True)
        shutil.copy(pkg, os.path.join(tree, "RPMS", os.path.basename(pkg).split(".")[0] + ".noarch.rpm"))
        with open(os.path.join(tree, "README"), "w") as f:
            f.write("%s image\n" % name)
        images[name] = os.path.join(work, name + ".iso")
        subprocess.run(["bash", mkiso, "-o", images[name], tree], **quiet)
    di = os.path.join(work, "image.pmdi")
    subprocess.run([b + "/pmisocreate", images["old"], images["new"], di], **quiet)

    return [
        ("standard", std, lambda inp, out: [b + "/pmrestore", "-r", old, inp, out], md5(new)),
        ("rpm-only", ro, lambda inp, out: [b + "/pmrestore", "-r", old, inp, out], md5(new)),
        ("delta-iso", di, lambda inp, out: [b + "/pmisorestore", images["old"], inp, out],
         md5(images["new"])),
    ]


def mutations(data, rng):
    """(description, mutated bytes) for every mutation of data."""
    out = []
    for i, byte in enumerate(data):
        for what, value in (("xor 0x01", byte ^ 1), ("set 0x00", 0), ("set 0xff", 0xff)):
            if value != byte:
                out.append(("byte %d %s" % (i, what), (i, value)))
    for n in range(len(data)):
        out.append(("truncated to %d" % n, ("cut", n)))
    extra = rng.randrange(256)
    out.append(("appended 0x%02x" % extra, ("add", extra)))
    return out


def apply(data, m):
    if m[0] == "cut":
        return data[:m[1]]
    if m[0] == "add":
        return data + bytes([m[1]])
    i, value = m
    return data[:i] + bytes([value]) + data[i + 1:]


def run_one(argv, sanitized):
    """(status or -signal, stderr text, seconds, timed out)."""
    env = dict(os.environ)
    if sanitized:
        env["ASAN_OPTIONS"] = "detect_leaks=1:hard_rss_limit_mb=%d:allocator_may_return_null=0" % (LIMIT_BYTES >> 20)
        env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"

    def limits():
        if not sanitized:  # a sanitizer runtime reserves far more address space than it uses
            resource.setrlimit(resource.RLIMIT_AS, (LIMIT_BYTES, LIMIT_BYTES))
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

    start = time.monotonic()
    for attempt in range(5):
        try:
            p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env,
                                 preexec_fn=limits)
            break
        except OSError:  # the program is being rebuilt
            if attempt == 4:
                raise
            time.sleep(1)
    timed_out = False
    try:
        _, err = p.communicate(timeout=LIMIT_SECONDS)
    except subprocess.TimeoutExpired:
        timed_out = True
        p.kill()
        _, err = p.communicate()
    took = time.monotonic() - start
    return p.returncode, err.decode(errors="replace"), took, timed_out


def judge(status, err, timed_out, output, want_md5):
    """None when the outcome is allowed, else what is wrong."""
    if timed_out:
        return "took more than %d s" % LIMIT_SECONDS
    if any(m in err for m in SANITIZER_MARKS):
        return "sanitizer report: " + err.strip().splitlines()[0]
    if status < 0:
        return "killed by signal %d" % -status
    if "Out of memory" in err or "hard rss limit" in err:
        return "memory limit reached"
    if status == 0:
        if not os.path.exists(output) or md5(output) != want_md5:
            return "exit 0 with a wrong output"
        return None
    if status != 1:
        return "exit status %d" % status
    lines = err.splitlines()
    if err and not err.endswith("\n"):
        return "message without a newline: %r" % err
    if len(lines) == 2 and lines[0] in HEADER_LINES:
        lines = lines[1:]
    if len(lines) != 1 or not lines[0]:
        return "not one message line: %r" % err
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", required=True)
    ap.add_argument("--src", required=True)
    ap.add_argument("--fixtures", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--full", action="store_true")
    ap.add_argument("--sample", type=int, default=400)
    ap.add_argument("--seed", type=int, default=13)
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 4)
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    os.makedirs(args.fixtures, exist_ok=True)
    violations_dir = os.path.join(args.work, "violations")
    sanitized = is_sanitized(os.path.join(args.bin, "pmrestore"))
    deltas = build_deltas(args)
    bad = 0
    for name, path, command, want in deltas:
        with open(path, "rb") as f:
            data = f.read()
        rng = random.Random("%d/%s" % (args.seed, name))
        muts = mutations(data, rng)
        total = len(muts)
        if not args.full and args.sample < total:
            muts = rng.sample(muts, args.sample)
        counts = {"rebuilt": 0, "refused": 0}
        slowest = 0.0

        def one(k, desc_m):
            desc, m = desc_m
            inp = os.path.join(args.work, "%s.%d.in" % (name, k))
            out = os.path.join(args.work, "%s.%d.out" % (name, k))
            mutated = apply(data, m)
            with open(inp, "wb") as f:
                f.write(mutated)
            status, err, took, timed_out = run_one(command(inp, out), sanitized)
            verdict = judge(status, err, timed_out, out, want)
            rebuilt = status == 0 and verdict is None
            if verdict:
                os.makedirs(violations_dir, exist_ok=True)
                keep = os.path.join(violations_dir, "%s.%s" % (name, desc.replace(" ", "-")))
                with open(keep, "wb") as f:
                    f.write(mutated)
            for p in (inp, out):
                if os.path.exists(p):
                    os.unlink(p)
            return desc, verdict, rebuilt, took, err

        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            for desc, verdict, rebuilt, took, err in pool.map(one, range(len(muts)), muts):
                slowest = max(slowest, took)
                if verdict:
                    bad += 1
                    counts[verdict.split(":")[0]] = counts.get(verdict.split(":")[0], 0) + 1
                    print("VIOLATION %s %s: %s (stderr %r)" % (name, desc, verdict, err[:300]))
                else:
                    counts["rebuilt" if rebuilt else "refused"] += 1
        print("%-9s %6d bytes, %6d mutations, %6d run: %s; slowest %.2f s" % (
            name, len(data), total, len(muts),
            ", ".join("%s %d" % kv for kv in counts.items()), slowest))
        sys.stdout.flush()
    print("violations: %d" % bad)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
