#!/usr/bin/env python3
"""Times the lowercasing walk and the conversion of modprep.

The walk: modprep (answers "y", then "n"), the two floors (the walk's
system calls alone: the streaming floor handles each name as it is read,
the read-whole floor reads each listing to its end first, as modprep does),
`convmv --lower -r --notest .` and a `find -depth | rename` pipeline, each
on a fresh copy of the same synthetic tree, run interleaved (in each round
every tool once, the order turned by one place every round), one warm-up
round and then the counted rounds. On the file system of the work
directory: the mixed-case and the already-lower-case tree at scale 1 with
every tool, then modprep and the floors at scale 0.5 and 2. On tmpfs and on
xfs and btrfs loop images (as root, where the kernel and the mkfs tools
allow): modprep and the floors at the scales asked for. Then, in separate
untimed runs under `strace -f -c`, the renames that modprep and each floor
make per tree. The conversion: modprep (answers "n", then "y") on a
baldur.ini of N and 2N bytes, once made of many drive-path lines and once of
one single line with no line feed.

Each timed run is one child process in the tree's root, started by the small
timed_run program, which takes the wall time around it and user+system time
and peak resident memory from wait4 (for the pipeline, the shell's rusage
covers find and rename, which it reaps; the peak is the largest of the
three). Medians over the counted rounds; a ratio of two tools is the median
of the per-round ratios.

Everything is written in a fresh directory made inside --workdir, and only
that directory is removed at the end.

Nothing here asserts: the targets are printed with the figures measured.
"""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))

WALK_ANSWERS = b"y\nn\n"
CONVERT_ANSWERS = b"n\ny\n"
PIPELINE = "find . -depth -mindepth 1 -print0 | rename -0 -d 'y/A-Z/a-z/'"
RENAME_CALLS = ("rename", "renameat", "renameat2")
TTY = "modprep tty"  # with --tty

MODPREP, STREAM, WHOLE = "modprep", "stream floor", "whole floor"
PLAIN = "plain floor"  # read-whole, with plain renames: the floor on NTFS
BASELINE = "baseline modprep"
# The walk with no journal of its moves (no store: it warns and ends with
# status 1), and the undo of a whole walk, timed alone after an untimed walk.
NO_JOURNAL, UNDO = "modprep, no journal", "modprep --undo"
NO_JOURNAL_WARNING = b"modprep: this walk cannot be undone: "
OTHER = "other modprep"  # with --compare

# The other file systems, each with its mkfs tool and that tool's Debian
# package (tmpfs needs none).
EXTRA_FS = {
    "tmpfs": (None, None),
    "xfs": ("mkfs.xfs", "xfsprogs"),
    "btrfs": ("mkfs.btrfs", "btrfs-progs"),
}
# The size of a tmpfs or of a loop image (sparse); the largest tree needs
# far less.
FS_BYTES = 2 * 1024 ** 3


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def apt_install(packages):
    log("installing %s with apt-get" % " ".join(packages))
    # Its output is progress, like the rest on standard error.
    subprocess.run(["apt-get", "update", "-qq"], check=False, stdout=sys.stderr)
    subprocess.run(["apt-get", "install", "-y", "-qq"] + packages, check=False,
                   stdout=sys.stderr, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def ensure_tools(need_peers, filesystems):
    """Installs from Debian, when missing and as root, convmv and rename
    (when need_peers) and the mkfs tools of `filesystems`. Returns the
    peers still missing."""
    def missing_peers():
        if not need_peers:
            return []
        return [pkg for prog, pkg in (("convmv", "convmv"), ("file-rename", "rename"))
                if not shutil.which(prog)]

    def missing_mkfs():
        return [EXTRA_FS[fs][1] for fs in filesystems
                if EXTRA_FS[fs][0] and not shutil.which(EXTRA_FS[fs][0])]

    need = missing_peers() + missing_mkfs()
    if need and os.geteuid() == 0 and shutil.which("apt-get"):
        apt_install(need)
    return missing_peers()


class Run:
    """One timed child: wall seconds, user+system seconds, peak RSS in KiB,
    user and system seconds apart, minor page faults."""

    def __init__(self, wall, cpu, rss_kib, status, err, user=0.0, sys_s=0.0, minflt=0):
        self.wall, self.cpu, self.rss_kib = wall, cpu, rss_kib
        self.status, self.err = status, err
        self.user, self.sys, self.minflt = user, sys_s, minflt
        self.ok = True  # whether the run left the tree as expected


def run_child(argv, **kwargs):
    """subprocess.run in a session of its own; when the driver is
    interrupted, the child and everything it started are killed, so that
    nothing is left running in a tree the driver is about to remove."""
    with subprocess.Popen(argv, start_new_session=True, **kwargs) as child:
        try:
            return child.wait()
        except BaseException:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
            raise


def write_stdin(args, stdin_bytes):
    path = os.path.join(args.scratch, "stdin")
    with open(path, "wb") as f:
        f.write(stdin_bytes)
    return path


def drain(fd, into):
    """Reads the master side of a pseudo-terminal until its slave side is
    closed (EIO), appending to the list `into`."""
    while True:
        try:
            data = os.read(fd, 65536)
        except OSError:
            return
        if not data:
            return
        into.append(data)


def timed(args, argv, cwd, stdin_bytes=b"", env=None, tty=False):
    """Runs argv in cwd through the timer, standard output discarded;
    standard error goes to a file, or with `tty` to a pseudo-terminal that a
    thread reads all the while."""
    stdin_path = write_stdin(args, stdin_bytes)
    err_path = os.path.join(args.scratch, "stderr")
    report_path = os.path.join(args.scratch, "report")
    if tty:
        master, slave = os.openpty()
        received = []
        reader = threading.Thread(target=drain, args=(master, received))
        reader.start()
        with open(stdin_path, "rb") as fin:
            try:
                status = run_child([args.timer, report_path] + argv, cwd=cwd, stdin=fin,
                                   stdout=subprocess.DEVNULL, stderr=slave, env=env)
            finally:
                os.close(slave)
                reader.join()
                os.close(master)
        err = b"".join(received)
    else:
        with open(stdin_path, "rb") as fin, open(err_path, "wb") as ferr:
            status = run_child([args.timer, report_path] + argv, cwd=cwd, stdin=fin,
                               stdout=subprocess.DEVNULL, stderr=ferr, env=env)
        with open(err_path, "rb") as f:
            err = f.read()
    if status != 0:
        raise SystemExit("timed_run failed on %s (status %d)" % (argv[0], status))
    with open(report_path) as f:
        wall, cpu, rss, status, user, sys_s, minflt = f.read().split()
    return Run(float(wall), float(cpu), int(rss), int(status), err, float(user), float(sys_s),
               int(minflt))


def count_renames(args, argv, cwd, stdin_bytes=b"", env=None):
    """Runs argv in cwd under `strace -f -c`, tracing the rename calls only.
    Returns (exit status, rename calls made)."""
    stdin_path = write_stdin(args, stdin_bytes)
    summary = os.path.join(args.scratch, "strace")
    with open(stdin_path, "rb") as fin:
        status = run_child(["strace", "-f", "-c", "--seccomp-bpf", "-o", summary,
                            "-e", "trace=" + ",".join(RENAME_CALLS)] + argv,
                           cwd=cwd, stdin=fin, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, env=env or dict(os.environ, LC_ALL="C"))
    calls = 0
    with open(summary) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[-1] in RENAME_CALLS:
                calls += int(fields[3])
    return status, calls


def tree_listing(root):
    """Every path below root, relative; directories end in "/"."""
    out = set()
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        prefix = "" if rel == "." else rel + "/"
        for d in dirnames:
            out.add(prefix + d + "/")
        for f in filenames:
            out.add(prefix + f)
    return out


def copy_tree(src, dst):
    if os.path.lexists(dst):
        shutil.rmtree(dst)
    subprocess.run(["cp", "-a", src, dst], check=True)
    # Write out the copy now, so that its writeback does not land in the run.
    os.sync()


def string_capacity(sizes):
    """The capacity a std::string reaches when the given byte counts are
    appended to it one by one (libstdc++: 15 bytes in place, then at least
    double the capacity whenever it is outgrown)."""
    size, cap = 0, 15
    for n in sizes:
        size += n
        if size > cap:
            cap = max(size, 2 * cap)
    return cap


class Tree:
    """A template tree: its path, entry count, the expected listing after a
    walk, the entries the walk renames, and its largest directory."""

    def __init__(self, workdir, scale, lower):
        self.scale, self.lower = scale, lower
        self.name = "%s-%g" % ("lower" if lower else "mixed", scale)
        self.path = os.path.join(workdir, "templates", self.name)
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        out = subprocess.run([sys.executable, os.path.join(HERE, "gen_tree.py"), self.path,
                              "--scale", str(scale)] + (["--lower"] if lower else []),
                             check=True, capture_output=True, text=True).stdout
        self.entries = int(out.strip())
        listing = tree_listing(self.path)
        self.expected = {p.lower() for p in listing}
        # Names that differ only in case would end a directory's loop early
        # (modprep then says so and ends with status 1) and leave part of the
        # tree as it was; the generator never makes them, so every run here
        # must end with status 0 and every name in lower case.
        if len(self.expected) != len(listing):
            raise SystemExit("gen_tree.py made %d names that differ only in case at scale %g"
                             % (len(listing) - len(self.expected), scale))
        self.renamed = 0
        self.largest = (None, 0, 0, 0)  # path, names, name bytes with NULs, buffer
        for dirpath, dirnames, filenames in os.walk(self.path):
            names = [".", ".."] + dirnames + filenames
            for n in dirnames + filenames:
                if not n.startswith(".") and not os.path.islink(os.path.join(dirpath, n)):
                    self.renamed += 1
            if len(names) > self.largest[1]:
                sizes = [len(os.fsencode(n)) + 1 for n in names]
                self.largest = (os.path.relpath(dirpath, self.path), len(names), sum(sizes),
                                string_capacity(sizes))

    def remove(self):
        shutil.rmtree(self.path)


def mib(kib):
    return kib / 1024.0


def median(xs):
    return statistics.median(xs)


def fmt_table(rows, header):
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    lines = ["  ".join(str(c).rjust(w) if i else str(c).ljust(w)
                       for i, (c, w) in enumerate(zip(r, widths)))
             for r in [header] + rows]
    lines.insert(1, "  ".join("-" * w for w in widths))
    return "\n".join(lines)


def walk_tools(args, skip):
    tools = [(MODPREP, [args.modprep]), (STREAM, [args.floor]),
             (WHOLE, [args.floor, "--read-whole"]), (NO_JOURNAL, [args.modprep]),
             (UNDO, [args.modprep, "--undo"])]
    # With --tty: modprep again, its standard error on a pseudo-terminal,
    # where it draws its progress line.
    if args.tty:
        tools.append((TTY, [args.modprep]))
    if "convmv" not in skip:
        tools.append(("convmv", ["convmv", "--lower", "-r", "--notest", "."]))
    if "rename" not in skip:
        tools.append(("find|rename", ["sh", "-c", PIPELINE]))
    return tools


def pair_ratio(a, b, what="wall"):
    """The median of the per-round ratios of `what` (a Run attribute)."""
    return median([getattr(x, what) / getattr(y, what) for x, y in zip(a, b)])


class Site:
    """A file system to measure on: a label and a directory on it."""

    def __init__(self, label, root):
        self.label, self.root = label, root


def fs_type(path):
    out = subprocess.run(["df", "-T", path], capture_output=True, text=True).stdout
    return out.splitlines()[-1].split()[1] if out else "?"


def left_out(what, why):
    """Says that `what` is left out of the run, and why. Returns None."""
    print("note: %s left out: %s" % (what, why))
    log("%s left out: %s" % (what, why))
    return None


def mount_extra(base, fs, mounts):
    """Mounts a fresh tmpfs or a fresh loop image of `fs` below `base`.
    Returns the Site, or None with the reason logged and printed."""
    def skip(why):
        return left_out(fs, why)

    if os.geteuid() != 0:
        return skip("mounting it needs root")
    point = os.path.join(base, "mnt-" + fs)
    os.mkdir(point)
    if fs == "tmpfs":
        argv = ["mount", "-t", "tmpfs", "-o", "size=%d" % FS_BYTES, "modprep-bench", point]
    else:
        mkfs = EXTRA_FS[fs][0]
        if not shutil.which(mkfs):
            return skip("%s is not installed (Debian package %s)" % (mkfs, EXTRA_FS[fs][1]))
        image = os.path.join(base, fs + ".img")
        with open(image, "wb") as f:
            f.truncate(FS_BYTES)
        made = subprocess.run([mkfs, "-q", image], capture_output=True, text=True)
        if made.returncode != 0:
            return skip("%s failed: %s" % (mkfs, made.stderr.strip()))
        argv = ["mount", "-t", fs, "-o", "loop", image, point]
    done = subprocess.run(argv, capture_output=True, text=True)
    if done.returncode != 0:
        return skip("the mount failed: %s" % done.stderr.strip())
    mounts.append(point)
    return Site(fs, point)


def mount_ntfs(base, mounts):
    """Mounts a fresh NTFS volume through ntfs-3g below `base`. Returns the
    Site, or None with the reason printed."""
    def skip(why):
        return left_out("ntfs", why)

    if os.geteuid() != 0:
        return skip("mounting it needs root (FUSE)")
    if not shutil.which("mkntfs") or not shutil.which("ntfs-3g"):
        return skip("mkntfs and ntfs-3g are not installed (Debian package ntfs-3g)")
    point, image = os.path.join(base, "mnt-ntfs"), os.path.join(base, "ntfs.img")
    os.mkdir(point)
    with open(image, "wb") as f:
        f.truncate(FS_BYTES)
    made = subprocess.run(["mkntfs", "-F", "-f", "-q", image], capture_output=True, text=True)
    if made.returncode != 0:
        return skip("mkntfs failed: %s" % made.stderr.strip())
    done = subprocess.run(["ntfs-3g", image, point], capture_output=True, text=True)
    if done.returncode != 0:
        return skip("ntfs-3g failed: %s" % done.stderr.strip())
    mounts.append(point)
    return Site("ntfs-3g", point)


def count_moves(args, site, tree):
    """The successful moves (renames and hard links) of one untimed modprep
    run on a fresh copy of `tree`, under strace; None if the run failed."""
    work = os.path.join(site.root, "tree")
    copy_tree(tree.path, work)
    trace = os.path.join(args.scratch, "moves")
    r = subprocess.run(["strace", "-f", "-o", trace, "-e", "trace=renameat,renameat2,linkat",
                        args.modprep], cwd=work, input=WALK_ANSWERS, capture_output=True)
    ok = r.returncode == 0 and tree_listing(work) == tree.expected
    shutil.rmtree(work)
    if not ok:
        return None
    with open(trace) as f:
        return sum(1 for line in f if line.rstrip().endswith("= 0"))


def bench_ntfs(args, base, tree, mounts):
    """The walk on NTFS through ntfs-3g, which refuses RENAME_NOREPLACE,
    against the floor that makes the same calls with plain renames."""
    site = mount_ntfs(base, mounts)
    if not site:
        return None
    tools = [(MODPREP, [args.modprep]), (PLAIN, [args.floor, "--read-whole", "--plain-rename"]),
             (NO_JOURNAL, [args.modprep]), (UNDO, [args.modprep, "--undo"])]
    if args.baseline:
        tools.append((BASELINE, [args.baseline]))
    runs, = bench_walk(args, site, "Walk", [tree], tools, args.ntfs_runs)
    ratio = pair_ratio(runs[MODPREP], runs[PLAIN])
    for a, b in ((MODPREP, NO_JOURNAL), (UNDO, MODPREP)):
        print("%s / %s on ntfs-3g, median of %d per-round wall ratios: %.3f" % (
            a, b, args.ntfs_runs, pair_ratio(runs[a], runs[b])))
    print("%s / %s on ntfs-3g, median of %d per-round wall ratios: %.3f" % (
        MODPREP, PLAIN, args.ntfs_runs, ratio))
    moves = None if args.no_counts else count_moves(args, site, tree)
    unmount_all(mounts)
    return ratio, moves


def unmount_all(mounts):
    """Unmounts what mount_extra mounted. Returns whether all went."""
    ok = True
    while mounts:
        point = mounts.pop()
        if subprocess.run(["umount", point]).returncode != 0:
            log("cannot unmount %s; it is left mounted" % point)
            ok = False
    return ok


# What a cold walk of the mixed-case tree at scale 1 reads from the device
# is about 22 MiB; a run that reads less than this found the tree in memory.
COLD_READ_BYTES = 4 << 20


def device_reads(device):
    """Bytes read from the block device `device` since it was set up."""
    with open("/sys/block/%s/stat" % os.path.basename(device)) as f:
        return int(f.read().split()[2]) * 512


def remount(device, point):
    """Unmounts, drops the device's buffers and mounts again: every page of
    the file system's metadata then has to come from the device again. The
    unmount alone keeps them when another program (a probe of the block
    devices) holds the device open at that moment, and the tree is then as
    warm as before."""
    subprocess.run(["umount", point], check=True)
    subprocess.run(["blockdev", "--flushbufs", device], check=True)
    subprocess.run(["mount", "-t", "ext4", device, point], check=True)


def bench_cold(args, base, tree, mounts):
    """The walk on a tree whose metadata is not in memory: an ext4 image on
    a loop device with direct I/O (so that the loop device's reads do not
    come from the page cache of the file it is backed by), unmounted and
    mounted again before each cold run. In each round modprep and the
    read-whole floor run cold and warm (a fresh copy just written, which
    is in memory), the order turned by one place every round. Returns
    {(tool, "cold"|"warm"): [Run]}, or None when it cannot be done."""
    def skip(why):
        return left_out("the cold walk", why)

    if os.geteuid() != 0:
        return skip("it needs root (a loop device and a mount)")
    if not shutil.which("mkfs.ext4") or not shutil.which("losetup"):
        return skip("mkfs.ext4 or losetup is missing")
    image = os.path.join(base, "cold-ext4.img")
    with open(image, "wb") as f:
        f.truncate(FS_BYTES)
    made = subprocess.run(["mkfs.ext4", "-q", "-E", "lazy_itable_init=0,lazy_journal_init=0", image], capture_output=True, text=True)
    if made.returncode != 0:
        return skip("mkfs.ext4 failed: %s" % made.stderr.strip())
    loop = subprocess.run(["losetup", "--direct-io=on", "--find", "--show", image],
                          capture_output=True, text=True)
    if loop.returncode != 0:
        return skip("losetup failed: %s" % loop.stderr.strip())
    device = loop.stdout.strip()
    point = os.path.join(base, "mnt-cold")
    os.mkdir(point)
    try:
        if subprocess.run(["mount", "-t", "ext4", device, point]).returncode != 0:
            return skip("the mount of %s failed" % device)
        mounts.append(point)
        template = os.path.join(point, "template")
        copy_tree(tree.path, template)
        work = os.path.join(point, "tree")
        tools = [(MODPREP, [args.modprep]), (WHOLE, [args.floor, "--read-whole"])]
        kinds = [(name, argv, state) for name, argv in tools for state in ("cold", "warm")]
        runs = {(name, state): [] for name, _, state in kinds}
        env = dict(os.environ, LC_ALL="C")
        for rnd in range(args.warmup + args.cold_runs):
            # A tool's cold and warm runs next to each other, so that a change
            # of the machine's pace within the round weighs on both; which of
            # them comes first, and which tool, turns from round to round.
            states = ("cold", "warm") if rnd // 2 % 2 == 0 else ("warm", "cold")
            order = tools if rnd % 2 == 0 else tools[::-1]
            for name, argv, state in [(n, a, st) for n, a in order for st in states]:
                stdin = WALK_ANSWERS if name == MODPREP else b""
                # A cold run that read next to nothing from the device found the
                # tree in memory: a mount namespace made meanwhile by another
                # program kept the file system alive through the unmount.
                for attempt in range(5):
                    copy_tree(template, work)
                    if state == "cold":
                        remount(device, point)
                    before = device_reads(device)
                    r = timed(args, argv, work, stdin, env=env)
                    read = device_reads(device) - before
                    if state == "warm" or read >= COLD_READ_BYTES:
                        break
                    log("  cold %s read %d bytes from the device: not cold, again" % (name, read))
                result = tree_listing(work)
                r.ok = r.status == 0 and result == tree.expected
                if not r.ok:
                    log("  cold %s %s: status %d, stderr %r" % (name, state, r.status,
                                                                r.err[:200]))
                if rnd >= args.warmup:
                    runs[(name, state)].append(r)
                log("  ext4 cold image %-12s %s round %d: %.3f s" % (name, state, rnd, r.wall))
        made = threads_made(args, template, work, device, point, env)
        shutil.rmtree(work)
        shutil.rmtree(template)
    finally:
        unmount_all(mounts)
        subprocess.run(["losetup", "--detach", device])
        os.unlink(image)

    print("\nCold walk on ext4 (loop device with direct I/O, %s, remounted before each cold "
          "run): mixed-case tree (scale %g), %d entries, %d counted rounds after %d warm-up" % (
              device, tree.scale, tree.entries, args.cold_runs, args.warmup))
    rows = []
    for name, _, state in kinds:
        rs = runs[(name, state)]
        rows.append(["%s %s" % (name, state), "%.3f" % median([r.wall for r in rs]),
                     "%.3f" % median([r.cpu for r in rs]),
                     "%.2f" % mib(median([r.rss_kib for r in rs])),
                     "%.2f" % mib(max(r.rss_kib for r in rs)),
                     "yes" if all(r.ok for r in rs) else "NO"])
    print(fmt_table(rows, ["tool", "wall s", "user+sys s", "peak RSS MiB", "max peak RSS MiB",
                           "result ok"]))
    for a, b in (((MODPREP, "cold"), (MODPREP, "warm")), ((WHOLE, "cold"), (WHOLE, "warm")),
                 ((MODPREP, "cold"), (WHOLE, "cold")), ((MODPREP, "warm"), (WHOLE, "warm"))):
        print("%s %s / %s %s, median of %d per-round wall ratios: %.3f" % (
            a[0], a[1], b[0], b[1], args.cold_runs, pair_ratio(runs[a], runs[b])))
    for name in (MODPREP, WHOLE):
        ratios = [x.wall / y.wall for x, y in zip(runs[(name, "cold")], runs[(name, "warm")])]
        print("%s cold / warm per round: %s (largest %.3f)" % (
            name, " ".join("%.3f" % r for r in ratios), max(ratios)))
    print("most threads of modprep at once (untimed runs): warm %s, cold %s "
          "(2: the walk and the probe's thread, no reader)" % (made["warm"], made["cold"]))
    sys.stdout.flush()
    return runs


def threads_made(args, template, work, device, point, env):
    """The most threads modprep had at once on a warm and on a cold copy of
    `template`, three runs each: its task list looked at every 2 ms, not
    under a tracer, which would slow the probe's reads and so make it find
    every tree cold. A reader, once started, lives until the tree is read,
    which takes longer than that even in memory. {"warm"|"cold": [count]}"""
    made = {"warm": [], "cold": []}
    for state in ("warm", "cold") * 3:
        for attempt in range(5):
            copy_tree(template, work)
            if state == "cold":
                remount(device, point)
            before = device_reads(device)
            most = 0
            with open(write_stdin(args, WALK_ANSWERS), "rb") as fin:
                child = subprocess.Popen([args.modprep], cwd=work, stdin=fin,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         env=env)
                while child.poll() is None:
                    try:
                        most = max(most, len(os.listdir("/proc/%d/task" % child.pid)))
                    except OSError:
                        pass
                    time.sleep(0.002)
            if state == "warm" or device_reads(device) - before >= COLD_READ_BYTES:
                break
        made[state].append(most)
    return made


def bench_walk(args, site, title, cases, tools, rounds):
    """Runs every tool on fresh copies of each case's tree on `site`,
    interleaved: in each round every case, and in it every tool, once; the
    tools' order turns by one place every round, so that no tool always
    follows the same one. Returns, per case, {tool: [Run]} for the counted
    rounds."""
    runs = [{name: [] for name, _ in tools} for _ in cases]
    work = os.path.join(site.root, "tree")
    env = dict(os.environ, LC_ALL="C")
    # Every run of modprep starts with an empty journal store of its own.
    state = os.path.join(args.scratch, "state")
    no_store = dict(env, XDG_STATE_HOME="")
    no_store.pop("HOME", None)
    originals = [tree_listing(tree.path) for tree in cases]
    for rnd in range(args.warmup + rounds):
        turn = rnd % len(tools)
        order = tools[turn:] + tools[:turn]
        for case, tree in enumerate(cases):
            for name, argv in order:
                copy_tree(tree.path, work)
                shutil.rmtree(state, ignore_errors=True)
                os.mkdir(state)
                run_env = dict(env, XDG_STATE_HOME=state)
                stdin = WALK_ANSWERS if name in (MODPREP, BASELINE, OTHER, TTY, NO_JOURNAL) else b""
                expected = tree.expected
                if name == NO_JOURNAL:
                    run_env = no_store
                elif name == UNDO:
                    subprocess.run([args.modprep], cwd=work, input=WALK_ANSWERS, env=run_env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    stdin, expected = b"y\n", originals[case]
                r = timed(args, argv, work, stdin, env=run_env, tty=name == TTY)
                result = tree_listing(work)
                if name == NO_JOURNAL:
                    r.ok = (r.status == 1 and r.err.startswith(NO_JOURNAL_WARNING) and
                            r.err.count(b"\n") == 1 and result == expected)
                else:
                    r.ok = r.status == 0 and result == expected
                if not r.ok:
                    log("  %s: status %d, tree %s, stderr %r" % (
                        name, r.status, "as expected" if result == tree.expected
                        else "NOT as expected", r.err[:200]))
                if rnd >= args.warmup:
                    runs[case][name].append(r)
                log("  %s %-8s %-12s round %d: %.3f s" % (site.label, tree.name, name, rnd, r.wall))
    shutil.rmtree(work)

    for tree, case_runs in zip(cases, runs):
        print("\n%s on %s: %s (scale %g), %d entries, %d counted runs each after %d warm-up" % (
            title, site.label, "already lower-case tree" if tree.lower else "mixed-case tree",
            tree.scale, tree.entries, rounds, args.warmup))
        rows = []
        for name, _ in tools:
            rs = case_runs[name]
            rows.append([name, "%.3f" % median([r.wall for r in rs]),
                         "%.3f" % median([r.cpu for r in rs]),
                         "%.2f" % mib(median([r.rss_kib for r in rs])),
                         "%.2f" % (1e6 * median([r.wall for r in rs]) / tree.entries),
                         "yes" if all(r.ok for r in rs) else "NO"])
        print(fmt_table(rows, ["tool", "wall s", "user+sys s", "peak RSS MiB",
                               "us/entry", "result ok"]))
        pairs = [(MODPREP, STREAM), (MODPREP, WHOLE), (WHOLE, STREAM), (MODPREP, NO_JOURNAL),
                 (UNDO, MODPREP)]
        if BASELINE in case_runs:
            pairs.append((MODPREP, BASELINE))
        for a, b in pairs:
            if a not in case_runs or b not in case_runs:
                continue
            print("%s / %s, median of %d per-round wall ratios: %.3f" % (
                a, b, rounds, pair_ratio(case_runs[a], case_runs[b])))
        for b in (MODPREP, BASELINE):
            if TTY in case_runs and b in case_runs:
                print("%s / %s, median of %d per-round wall ratios: %.3f" % (
                    TTY, b, rounds, pair_ratio(case_runs[TTY], case_runs[b])))
    sys.stdout.flush()
    return runs


def mount_ext4_image(base, mounts):
    """Makes and mounts a fresh ext4 file system on a sparse image below
    `base`, through a loop device: a file system of the run's own, whose
    renames no other process's contend with (a cross-directory rename takes
    a lock of the whole file system). Returns (Site, device), or None with
    the reason printed."""
    def skip(why):
        return left_out("an ext4 image of its own", why)

    if os.geteuid() != 0:
        return skip("it needs root (a loop device and a mount)")
    if not shutil.which("mkfs.ext4") or not shutil.which("losetup"):
        return skip("mkfs.ext4 or losetup is missing")
    image = os.path.join(base, "ext4.img")
    with open(image, "wb") as f:
        f.truncate(FS_BYTES)
    made = subprocess.run(["mkfs.ext4", "-q", "-E", "lazy_itable_init=0,lazy_journal_init=0",
                           image], capture_output=True, text=True)
    if made.returncode != 0:
        return skip("mkfs.ext4 failed: %s" % made.stderr.strip())
    loop = subprocess.run(["losetup", "--find", "--show", image], capture_output=True, text=True)
    if loop.returncode != 0:
        return skip("losetup failed: %s" % loop.stderr.strip())
    device = loop.stdout.strip()
    point = os.path.join(base, "mnt-ext4")
    os.mkdir(point)
    if subprocess.run(["mount", "-t", "ext4", device, point]).returncode != 0:
        subprocess.run(["losetup", "--detach", device])
        return skip("the mount of %s failed" % device)
    mounts.append(point)
    return Site("ext4 image", point), device


def bench_compare(args, site, trees):
    """Two builds of modprep, `args.modprep` and `args.compare`, and the
    read-whole floor on fresh copies of each tree, all in the same rounds.
    Prints the medians of the per-round ratios of wall, user+system, user
    and system time and of the minor page faults, modprep over the other
    build, and of wall time over the floor. Returns, per tree, {tool:
    [Run]}."""
    tools = [(MODPREP, [args.modprep]), (OTHER, [args.compare]),
             (WHOLE, [args.floor, "--read-whole"])]
    load = os.getloadavg()
    runs = bench_walk(args, site, "Compare", trees, tools, args.compare_runs)
    after = os.getloadavg()
    print("\nload average (1, 5, 15 min): %.2f %.2f %.2f before, %.2f %.2f %.2f after, "
          "%d CPUs" % (load + after + (os.cpu_count(),)))
    measures = [("wall", "wall"), ("cpu", "user+sys"), ("user", "user"), ("sys", "sys"),
                ("minflt", "minor faults")]
    for tree, case_runs in zip(trees, runs):
        n = len(case_runs[MODPREP])
        print("\nmixed %g, %d entries, medians of %d per-round ratios:" % (
            tree.scale, tree.entries, n))
        rows = []
        for a, b in ((MODPREP, OTHER), (MODPREP, WHOLE), (OTHER, WHOLE)):
            rows.append(["%s / %s" % (a, b)] +
                        ["%.4f" % pair_ratio(case_runs[a], case_runs[b], what)
                         if min(getattr(r, what) for r in case_runs[b]) > 0 else "-"
                         for what, _ in measures])
        print(fmt_table(rows, ["ratio"] + [label for _, label in measures]))
        for what, label in measures[:2]:
            ratios = sorted(getattr(x, what) / getattr(y, what)
                            for x, y in zip(case_runs[MODPREP], case_runs[OTHER]))
            print("%s / %s, %s, per round from least to most: %s; of the least of each: %.4f" % (
                MODPREP, OTHER, label, " ".join("%.3f" % r for r in ratios),
                min(getattr(r, what) for r in case_runs[MODPREP]) /
                min(getattr(r, what) for r in case_runs[OTHER])))
        print("medians: " + "; ".join(
            "%s %s" % (name, ", ".join(
                "%s %.4g" % (label, median([getattr(r, what) for r in case_runs[name]]))
                for what, label in measures)) for name, _ in tools))
    print("\nTargets (measured here, not asserted)")
    for tree, case_runs in zip(trees, runs):
        r_whole = pair_ratio(case_runs[MODPREP], case_runs[WHOLE])
        r_cpu = pair_ratio(case_runs[MODPREP], case_runs[OTHER], "cpu")
        print("- mixed %g: modprep/whole floor wall %.3f (at most 1.02): %s; modprep/other "
              "modprep user+sys %.4f (at most 1.005): %s" % (
                  tree.scale, r_whole, verdict(r_whole <= 1.02), r_cpu, verdict(r_cpu <= 1.005)))
    sys.stdout.flush()
    return runs


def bench_counts(args, site, trees):
    """Counts, in untimed runs under strace, the renames modprep and each
    floor make on a fresh copy of each tree. Returns {tree name: {tool:
    renames}}; a run that failed counts as None."""
    work = os.path.join(site.root, "tree")
    env = dict(os.environ, LC_ALL="C")
    no_store = dict(env, XDG_STATE_HOME="")
    no_store.pop("HOME", None)
    counts = {}
    for tree in trees:
        counts[tree.name] = {}
        for name, argv in walk_tools(args, {"convmv", "rename"}):
            copy_tree(tree.path, work)
            # The walk without a journal warns and ends with status 1; the
            # undo's renames are counted after an untimed walk of its own.
            stdin, expected, want, run_env = b"", tree.expected, 0, env
            if name in (MODPREP, NO_JOURNAL):
                stdin = WALK_ANSWERS
            if name == NO_JOURNAL:
                want, run_env = 1, no_store
            elif name == UNDO:
                subprocess.run([args.modprep], cwd=work, input=WALK_ANSWERS, env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                stdin, expected = b"y\n", tree_listing(tree.path)
            status, calls = count_renames(args, argv, work, stdin, run_env)
            ok = status == want and tree_listing(work) == expected
            counts[tree.name][name] = calls if ok else None
            log("  %s %-8s %-12s renames: %d%s" % (site.label, tree.name, name, calls,
                                                 "" if ok else " (run FAILED, status %d)" % status))
    shutil.rmtree(work)
    return counts


def write_ini_lines(path, size):
    """Drive-path lines among other settings, until `size` bytes."""
    block = (b"[Alias]\r\n"
             b"HD0:=C:\\Games\\Install\\\r\n"
             b"CD1:=C:\\Games\\Install\\data\\;D:\\CD1\\\r\n"
             b"CD2:=C:\\Games\\Install\\CD2\\;d:\\CD2\\Movies\\\r\n"
             b"[Settings]\r\nVolume=40\r\nDetail=3\r\n")
    with open(path, "wb") as f:
        left = size
        chunk = block * (1 << 14)
        while left > 0:
            f.write(chunk[:left])
            left -= len(chunk)


def write_ini_long_line(path, size):
    """One drive-path line of `size` bytes with no line feed: one path."""
    head = b"HD0:=C:\\"
    unit = b"Very Long Folder Name\\"
    with open(path, "wb") as f:
        f.write(head)
        left = size - len(head)
        chunk = unit * (1 << 16)
        while left > 0:
            f.write(chunk[:left])
            left -= len(chunk)


def bench_convert(args, workdir):
    base = os.path.join(workdir, "convert")
    home = os.path.join(base, "home")
    dosdevices = os.path.join(home, ".wine", "dosdevices")
    os.makedirs(dosdevices)
    os.makedirs(os.path.join(home, ".wine", "drive_c"))
    os.symlink("../drive_c", os.path.join(dosdevices, "c:"))
    os.symlink("/mnt/cdrom", os.path.join(dosdevices, "d:"))
    env = dict(os.environ, HOME=home, LC_ALL="C")
    n = args.ini_mb * 1024 * 1024
    results = []
    for kind, writer in [("lines", write_ini_lines), ("one line", write_ini_long_line)]:
        dirs = []
        for size in (n, 2 * n):
            d = os.path.join(base, "%s-%d" % (kind.replace(" ", "-"), size))
            os.makedirs(d)
            writer(os.path.join(d, "baldur.ini"), size)
            dirs.append((size, d))
        os.sync()
        runs = {size: [] for size, _ in dirs}
        for rnd in range(args.warmup + args.runs):
            for size, d in dirs:
                out = os.path.join(d, "linux.ini")
                if os.path.exists(out):
                    os.unlink(out)
                os.sync()
                r = timed(args, [args.modprep], d, CONVERT_ANSWERS, env=env)
                if r.status != 0:
                    log("  convert %s %d: status %d %r" % (kind, size, r.status, r.err[:200]))
                if rnd >= args.warmup:
                    runs[size].append(r)
                log("  convert %-8s %4d MiB round %d: %.3f s" % (kind, size >> 20, rnd, r.wall))
        out_size = os.path.getsize(os.path.join(dirs[1][1], "linux.ini"))
        results.append((kind, dirs, runs, out_size))
        for _, d in dirs:
            shutil.rmtree(d)
    shutil.rmtree(base)

    print("\nConversion: modprep on baldur.ini, %d counted runs each after %d warm-up" % (
        args.runs, args.warmup))
    rows = []
    figures = {}
    for kind, dirs, runs, out_size in results:
        for size, _ in dirs:
            rs = runs[size]
            rss = median([r.rss_kib for r in rs])
            rows.append(["%s, %d MiB" % (kind, size >> 20),
                         "%.3f" % median([r.wall for r in rs]),
                         "%.3f" % median([r.cpu for r in rs]),
                         "%.2f" % mib(rss),
                         "%.2f" % (mib(rss) - size / 2**20) if kind == "one line" else "-"])
        ratio = pair_ratio(runs[dirs[1][0]], runs[dirs[0][0]])
        figures[kind] = (ratio, [(size, median([r.rss_kib for r in runs[size]]))
                                 for size, _ in dirs])
    print(fmt_table(rows, ["baldur.ini", "wall s", "user+sys s", "peak RSS MiB",
                           "RSS - line MiB"]))
    for kind, (ratio, _) in figures.items():
        print("%s: 2N/N wall ratio (median of per-round ratios): %.3f" % (kind, ratio))
    sys.stdout.flush()
    return figures


def verdict(ok):
    return "met" if ok else "NOT met"


def summary(results, counts, trees):
    """The table of every file system and tree: times, ratios, renames,
    peak RSS. `results` holds (site label, tree, {tool: [Run]})."""
    print("\nSummary: walk per file system and tree (medians; ratios are medians of "
          "per-round ratios; renames from the untimed runs under strace)")
    rows = []
    for label, tree, runs in results:
        c = counts.get((label, tree.name), {})

        def renames(tool):
            n = c.get(tool, "-")
            return "-" if n == "-" else ("FAILED" if n is None else "{:,}".format(n))

        rows.append([label, "%s %g" % ("lower" if tree.lower else "mixed", tree.scale),
                     "{:,}".format(tree.entries),
                     "%.3f" % median([r.wall for r in runs[MODPREP]]),
                     "%.3f" % median([r.wall for r in runs[STREAM]]),
                     "%.3f" % median([r.wall for r in runs[WHOLE]]),
                     "%.3f" % pair_ratio(runs[MODPREP], runs[STREAM]),
                     "%.3f" % pair_ratio(runs[MODPREP], runs[WHOLE]),
                     "{:,}".format(2 * tree.renamed), renames(MODPREP), renames(STREAM),
                     renames(WHOLE),
                     "%.2f" % mib(max(r.rss_kib for r in runs[MODPREP]))])
    print(fmt_table(rows, ["fs", "tree", "entries", "modprep s", "stream s", "whole s",
                           "modprep/stream", "modprep/whole", "renames needed",
                           "modprep", "stream floor", "whole floor", "peak RSS MiB"]))
    print("(renames needed: two per renamed entry; every entry of these trees is renamed)")
    if counts:
        print("\nRenames per renamed entry, untimed runs under strace -f -c")
        rows = []
        for label, tree, _ in results:
            c = counts.get((label, tree.name))
            if not c:
                continue
            rows.append([label, "%s %g" % ("lower" if tree.lower else "mixed", tree.scale),
                         "{:,}".format(tree.renamed)] +
                        ["-" if t not in c else "FAILED" if c[t] is None
                         else "%.3f" % (c[t] / tree.renamed)
                         for t in (MODPREP, STREAM, WHOLE, NO_JOURNAL, UNDO)])
        print(fmt_table(rows, ["fs", "tree", "renamed entries", "modprep", "stream floor",
                               "whole floor", "no journal", "--undo"]))
    print("\nLargest directory of each tree (the walk holds its names, each followed by a "
          "NUL, in one std::string)")
    rows = []
    for tree in trees:
        path, names, size, cap = tree.largest
        rows.append([tree.name, path, "{:,}".format(names), "{:,}".format(size),
                     "{:,}".format(cap), "%.1f" % (size / names), "%.1f" % (cap / names)])
    print(fmt_table(rows, ["tree", "directory", "names", "name bytes", "buffer bytes",
                           "name bytes/entry", "buffer bytes/entry"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--modprep", required=True, help="the modprep binary")
    parser.add_argument("--floor", required=True, help="the walk_floor binary")
    parser.add_argument("--timer", required=True, help="the timed_run binary")
    parser.add_argument("--baseline",
                        help="another modprep binary (one built another way, say without "
                             "hardening), run beside modprep in the same rounds of the walk "
                             "on the work directory's file system, mixed-case tree")
    parser.add_argument("--compare", metavar="OTHER",
                        help="compare modprep with another build of it, the binary OTHER (one "
                             "built from an earlier commit, say), and nothing else: both and "
                             "the read-whole floor in the same rounds on an ext4 image of "
                             "their own, mixed-case trees at --compare-scales")
    parser.add_argument("--compare-scales", default="0.5,1",
                        help="tree scales of --compare, comma-separated, as multiples of --scale")
    parser.add_argument("--compare-runs", type=int, default=11,
                        help="counted rounds of --compare")
    parser.add_argument("--compare-on-workdir", action="store_true",
                        help="run --compare on the work directory's file system; by default "
                             "(as root) it runs on a fresh ext4 image of its own")
    parser.add_argument("--workdir", default="/var/tmp",
                        help="directory on the file system to measure; the driver works in a "
                             "fresh directory made inside it and removes only that")
    parser.add_argument("--runs", type=int, default=5, help="counted rounds")
    parser.add_argument("--warmup", type=int, default=1, help="warm-up rounds")
    parser.add_argument("--scale", type=float, default=1.0, help="tree scale of the main runs")
    parser.add_argument("--ini-mb", type=int, default=100, help="N for the conversion, in MiB")
    parser.add_argument("--no-peers", action="store_true", help="time modprep and the floors only")
    parser.add_argument("--no-lower", action="store_true",
                        help="leave out the already lower-case tree")
    parser.add_argument("--no-scaling", action="store_true")
    parser.add_argument("--no-convert", action="store_true")
    parser.add_argument("--no-counts", action="store_true",
                        help="leave out the rename counts under strace")
    parser.add_argument("--filesystems", default="tmpfs,xfs,btrfs",
                        help="other file systems to mount and measure on, comma-separated "
                             "(of tmpfs, xfs, btrfs), or 'none'")
    parser.add_argument("--fs-runs", type=int, default=7,
                        help="counted rounds on the other file systems")
    parser.add_argument("--cold-runs", type=int, default=9,
                        help="counted rounds of the cold walk on the ext4 image")
    parser.add_argument("--no-cold", action="store_true",
                        help="leave out the cold walk on the ext4 image")
    parser.add_argument("--fs-scales", default="1",
                        help="tree scales on the other file systems, comma-separated, "
                             "as multiples of --scale")
    parser.add_argument("--ntfs-scale", type=float, default=0.2,
                        help="tree scale of the NTFS runs, against --scale 1 (0 leaves them out)")
    parser.add_argument("--ntfs-runs", type=int, default=5,
                        help="counted rounds on NTFS")
    parser.add_argument("--tty", action="store_true",
                        help="also time modprep with its standard error on a pseudo-terminal, "
                             "as '%s', where it draws its progress line" % TTY)
    args = parser.parse_args()
    args.modprep = os.path.abspath(args.modprep)
    args.floor = os.path.abspath(args.floor)
    args.timer = os.path.abspath(args.timer)
    if args.baseline:
        args.baseline = os.path.abspath(args.baseline)
    if args.compare:
        args.compare = os.path.abspath(args.compare)
    parent = os.path.abspath(args.workdir)
    extra = [] if args.filesystems == "none" else args.filesystems.split(",")
    for fs in extra:
        if fs not in EXTRA_FS:
            parser.error("unknown file system %r" % fs)
    if not args.no_counts and not shutil.which("strace"):
        parser.error("strace is needed for the rename counts (or pass --no-counts)")

    if args.compare:
        extra = []  # the comparison runs on the work directory's file system alone
    missing = ensure_tools(not args.no_peers and not args.compare, extra)
    for peer in missing:
        print("note: %s is not installed; its row is left out" % peer)
    skip = {"convmv", "rename"} if args.no_peers else set(missing)

    # A termination or hang-up ends the run as an interrupt does, through
    # the clean-up below.
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, lambda n, _: sys.exit(128 + n))
    made = []  # the directories of --workdir's path made here, deepest first
    d = parent
    while not os.path.exists(d):
        made.append(d)
        d = os.path.dirname(d)
    os.makedirs(parent, exist_ok=True)
    base = tempfile.mkdtemp(prefix="modprep-bench-", dir=parent)
    mounts = []
    start = time.monotonic()
    try:
        status = run_all(args, base, skip, extra, mounts)
        took = time.monotonic() - start
        print("\nwhole run: %d min %02d s" % (took // 60, took % 60))
        return status
    finally:
        if unmount_all(mounts):
            shutil.rmtree(base)
        else:
            log("%s is left in place" % base)
        for d in made:
            try:
                os.rmdir(d)
            except OSError:
                break


def run_all(args, base, skip, extra, mounts):
    args.scratch = os.path.join(base, "timing")
    os.mkdir(args.scratch)
    # The journals of the untimed runs (counts, cold walks) stay in the
    # scratch, never in the user's own store.
    os.environ["XDG_STATE_HOME"] = os.path.join(args.scratch, "journals")
    os.mkdir(os.environ["XDG_STATE_HOME"])
    home = Site(fs_type(base), os.path.join(base, "run"))
    os.mkdir(home.root)
    print("modprep walk and conversion benchmark")
    print("binary: %s" % args.modprep)
    if args.baseline:
        print("baseline binary: %s" % args.baseline)
    if args.compare:
        print("other binary: %s" % args.compare)
    print("scratch: %s (%s)" % (base, home.label))
    print("kernel: %s, %d CPUs" % (os.uname().release, os.cpu_count()))
    sys.stdout.flush()

    s = args.scale
    if args.compare:
        log("generating trees")
        trees = [Tree(base, float(f) * s, False) for f in args.compare_scales.split(",")]
        image = None if args.compare_on_workdir else mount_ext4_image(base, mounts)
        if not image:
            bench_compare(args, home, trees)
            return 0
        site, device = image
        try:
            bench_compare(args, site, trees)
        finally:
            unmount_all(mounts)
            subprocess.run(["losetup", "--detach", device])
        return 0
    tools = walk_tools(args, skip)
    log("generating trees")
    scales = [s] if args.no_scaling else [0.5 * s, s, 2 * s]
    fs_scales = sorted({float(f) * s for f in args.fs_scales.split(",")})
    mixed = {f: Tree(base, f, False) for f in sorted(set(scales) | set(fs_scales if extra else []))}
    lower = None if args.no_lower else Tree(base, s, True)

    results = []  # (site label, tree, {tool: [Run]})
    counts = {}   # (site label, tree name) -> {tool: renames}
    baseline = [(BASELINE, [args.baseline])] if args.baseline else []
    runs, = bench_walk(args, home, "Walk", [mixed[s]], tools + baseline, args.runs)
    results.append((home.label, mixed[s], runs))
    if lower:
        runs, = bench_walk(args, home, "Walk", [lower], tools, args.runs)
        results.append((home.label, lower, runs))
    # The small and the large tree run in the same rounds, so that the
    # machine's changing pace weighs on both sides of the growth ratio.
    growth = None
    if not args.no_scaling:
        both = bench_walk(args, home, "Walk", [mixed[0.5 * s], mixed[2 * s]], tools[:3],
                          args.runs)
        for f, r in zip((0.5 * s, 2 * s), both):
            results.append((home.label, mixed[f], r))
        growth = median([(b.wall / mixed[2 * s].entries) / (a.wall / mixed[0.5 * s].entries)
                         for a, b in zip(both[0][MODPREP], both[1][MODPREP])])
    home_trees = [mixed[f] for f in scales] + ([lower] if lower else [])
    if not args.no_counts:
        log("counting renames on %s" % home.label)
        for name, c in bench_counts(args, home, home_trees).items():
            counts[(home.label, name)] = c

    for fs in extra:
        site = mount_extra(base, fs, mounts)
        if not site:
            continue
        trees = [mixed[f] for f in fs_scales]
        for tree, r in zip(trees, bench_walk(args, site, "Walk", trees, tools[:3],
                                             args.fs_runs)):
            results.append((site.label, tree, r))
        if not args.no_counts:
            log("counting renames on %s" % site.label)
            for name, c in bench_counts(args, site, trees).items():
                counts[(site.label, name)] = c
        unmount_all(mounts)

    cold = None if args.no_cold else bench_cold(args, base, mixed[s], mounts)
    ntfs, ntfs_tree = None, None
    if args.ntfs_scale > 0:
        ntfs_tree = mixed.get(args.ntfs_scale * s) or Tree(base, args.ntfs_scale * s, False)
        ntfs = bench_ntfs(args, base, ntfs_tree, mounts)

    conv = None if args.no_convert else bench_convert(args, base)
    all_trees = sorted(mixed.values(), key=lambda t: t.scale) + ([lower] if lower else [])
    summary(results, counts, all_trees)

    print("\nTargets (measured here, not asserted)")
    for label, tree, runs in results:
        if tree.lower:
            continue
        r_whole = pair_ratio(runs[MODPREP], runs[WHOLE])
        line = "- %s, mixed %g: modprep/whole floor %.3f (at most 1.02): %s" % (
            label, tree.scale, r_whole, verdict(r_whole <= 1.02))
        if label == home.label:
            r_stream = pair_ratio(runs[MODPREP], runs[STREAM])
            line += "; modprep/stream floor %.3f (at most 0.80): %s" % (
                r_stream, verdict(r_stream <= 0.80))
        print(line)
    for label, tree, runs in results:
        if tree.lower:
            r_whole = pair_ratio(runs[MODPREP], runs[WHOLE])
            print("- %s, already lower-case %g: modprep/whole floor %.3f (at most 1.02): %s" % (
                label, tree.scale, r_whole, verdict(r_whole <= 1.02)))
    if counts:
        exact = [(k, c[MODPREP]) for k, c in sorted(counts.items())]
        trees_by_name = {t.name: t for t in all_trees}
        bad = [k for k, n in exact if n != 2 * trees_by_name[k[1]].renamed]
        print("- modprep makes exactly two renames per renamed entry, in %d counted runs: %s%s" % (
            len(exact), verdict(not bad),
            "" if not bad else " (not in %s)" % ", ".join("%s %s" % k for k in bad)))
    rss = {tree.scale: mib(max(r.rss_kib for r in runs[MODPREP]))
           for label, tree, runs in results if label == home.label and not tree.lower}
    print("- peak RSS of modprep during the walk at scale %g, largest counted run: %.2f MiB "
          "(at most 4): %s" % (s, rss[s], verdict(rss[s] <= 4)))
    if growth is not None:
        print("- peak RSS at scale %s: %s MiB (it grows with the largest directory, whose "
              "names are held while it is walked; see the table above)" % (
                  ", ".join("%g" % f for f in sorted(rss)),
                  ", ".join("%.2f" % rss[f] for f in sorted(rss))))
        print("- time per entry, scale %g over scale %g, median of per-round ratios: "
              "x%.3f (within 15%%): %s" % (2 * s, 0.5 * s, growth, verdict(abs(growth - 1) <= 0.15)))
    if ntfs:
        ratio, moves = ntfs
        print("- ntfs-3g, mixed %g: modprep/plain floor %.3f (at most 1.5): %s" % (
            ntfs_tree.scale, ratio, verdict(ratio <= 1.5)))
        if moves is not None:
            print("- ntfs-3g: %d moves for %d renamed entries (exactly two each): %s" % (
                moves, ntfs_tree.renamed, verdict(moves == 2 * ntfs_tree.renamed)))
    if cold:
        r_cold = pair_ratio(cold[(MODPREP, "cold")], cold[(MODPREP, "warm")])
        print("- ext4 image, mixed %g: modprep cold / modprep warm %.3f (at most 1.05): %s; "
              "read-whole floor cold / warm %.3f (the same walk without the read-ahead)" % (
                  s, r_cold, verdict(r_cold <= 1.05),
                  pair_ratio(cold[(WHOLE, "cold")], cold[(WHOLE, "warm")])))
        peak = max(r.rss_kib for r in cold[(MODPREP, "cold")])
        print("- peak RSS of modprep during the cold walk at scale %g: %.2f MiB, largest "
              "counted run (at most 1 MiB above the warm walk's %.2f MiB): %s" % (
                  s, mib(peak), rss[s], verdict(mib(peak) <= rss[s] + 1)))
    if conv:
        for kind, (ratio, rss_pairs) in conv.items():
            print("- conversion, %s: 2N/N wall ratio %.3f (at most 2.2): %s" % (
                kind, ratio, verdict(ratio <= 2.2)))
        (_, pairs) = conv["one line"]
        extra_mib = [mib(k) - size / 2**20 for size, k in pairs]
        print("- conversion, one line: peak RSS minus line %.2f MiB at N, %.2f MiB at 2N "
              "(a constant): %s" % (extra_mib[0], extra_mib[1],
                                   verdict(abs(extra_mib[1] - extra_mib[0]) < 2)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
