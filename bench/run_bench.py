#!/usr/bin/env python3
"""Times the lowercasing walk and the conversion of modprep.

The walk: modprep (answers "y", then "n"), the floor program (the walk's
system calls alone), `convmv --lower -r --notest .` and a `find -depth |
rename` pipeline, each on a fresh copy of the same synthetic tree, run
interleaved (A B C D A B C D ...), one warm-up round and then the counted
rounds, on the mixed-case tree and on the already-lower-case one; then
modprep and the floor at scale 0.5 and 2 to show that time and memory grow
as they should. The conversion: modprep (answers "n", then "y") on a
baldur.ini of N and 2N bytes, once made of many drive-path lines and once of
one single line with no line feed.

Each run is one child process in the tree's root, started by the small
timed_run program, which takes the wall time around it and user+system time
and peak resident memory from wait4 (for the pipeline, the shell's rusage
covers find and rename, which it reaps; the peak is the largest of the
three). Medians over the counted rounds; the
modprep/floor ratio is the median of the per-round ratios.

Everything is written in a fresh directory made inside --workdir, and only
that directory is removed at the end.

Nothing here asserts: the targets are printed with the figures measured.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

WALK_ANSWERS = b"y\nn\n"
CONVERT_ANSWERS = b"n\ny\n"
PIPELINE = "find . -depth -mindepth 1 -print0 | rename -0 -d 'y/A-Z/a-z/'"


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def ensure_peers():
    """Installs convmv and rename from Debian when missing. Returns the
    missing peers that could not be installed."""
    def missing():
        out = []
        if not shutil.which("convmv"):
            out.append("convmv")
        if not shutil.which("file-rename"):
            out.append("rename")
        return out

    need = missing()
    if need and os.geteuid() == 0 and shutil.which("apt-get"):
        log("installing %s with apt-get" % " ".join(need))
        subprocess.run(["apt-get", "update", "-qq"], check=False)
        subprocess.run(["apt-get", "install", "-y", "-qq"] + need, check=False,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        need = missing()
    return need


class Run:
    """One timed child: wall seconds, user+system seconds, peak RSS in KiB."""

    def __init__(self, wall, cpu, rss_kib, status, err):
        self.wall, self.cpu, self.rss_kib = wall, cpu, rss_kib
        self.status, self.err = status, err
        self.ok = True  # whether the run left the tree as expected


def timed(args, argv, cwd, stdin_bytes=b"", env=None):
    """Runs argv in cwd through the timer, standard output discarded."""
    scratch = os.path.join(args.workdir, "timing")
    os.makedirs(scratch, exist_ok=True)
    stdin_path = os.path.join(scratch, "stdin")
    err_path = os.path.join(scratch, "stderr")
    report_path = os.path.join(scratch, "report")
    with open(stdin_path, "wb") as f:
        f.write(stdin_bytes)
    with open(stdin_path, "rb") as fin, open(err_path, "wb") as ferr:
        subprocess.run([args.timer, report_path] + argv, cwd=cwd, stdin=fin,
                       stdout=subprocess.DEVNULL, stderr=ferr, env=env, check=True)
    with open(report_path) as f:
        wall, cpu, rss, status = f.read().split()
    with open(err_path, "rb") as f:
        err = f.read()
    return Run(float(wall), float(cpu), int(rss), int(status), err)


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
    if os.path.exists(dst):
        shutil.rmtree(dst)
    subprocess.run(["cp", "-a", src, dst], check=True)
    # Write out the copy now, so that its writeback does not land in the run.
    os.sync()


def make_template(workdir, scale, lower):
    name = "tree-%s-%g" % ("lower" if lower else "mixed", scale)
    path = os.path.join(workdir, "templates", name)
    if os.path.exists(path):
        shutil.rmtree(path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    out = subprocess.run([sys.executable, os.path.join(HERE, "gen_tree.py"), path,
                          "--scale", str(scale)] + (["--lower"] if lower else []),
                         check=True, capture_output=True, text=True).stdout
    entries = int(out.strip())
    expected = {p.lower() for p in tree_listing(path)}
    return path, entries, expected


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
    tools = [("modprep", [args.modprep]), ("floor", [args.floor])]
    if "convmv" not in skip:
        tools.append(("convmv", ["convmv", "--lower", "-r", "--notest", "."]))
    if "rename" not in skip:
        tools.append(("find|rename", ["sh", "-c", PIPELINE]))
    return tools


def bench_walk(args, cases, tools):
    """Runs every tool on fresh copies of each case's tree, interleaved: in
    each round every case, and in it every tool, once. `cases` holds
    (title, template, entries, expected). Returns, per case, {tool: [Run]}
    for the counted rounds."""
    runs = [{name: [] for name, _ in tools} for _ in cases]
    work = os.path.join(args.workdir, "run", "tree")
    os.makedirs(os.path.dirname(work), exist_ok=True)
    for rnd in range(args.warmup + args.runs):
        for case, (_, template, _, expected) in enumerate(cases):
            for name, argv in tools:
                copy_tree(template, work)
                stdin = WALK_ANSWERS if name == "modprep" else b""
                r = timed(args, argv, work, stdin, env=dict(os.environ, LC_ALL="C"))
                r.ok = r.status == 0 and tree_listing(work) == expected
                if not r.ok:
                    log("  %s: status %d, tree %s, stderr %r" % (
                        name, r.status, "as expected" if tree_listing(work) == expected
                        else "NOT as expected", r.err[:200]))
                if rnd >= args.warmup:
                    runs[case][name].append(r)
                log("  %-11s round %d: %.3f s" % (name, rnd, r.wall))
    shutil.rmtree(work)

    for (title, _, entries, _), case_runs in zip(cases, runs):
        print("\n%s: %d entries, %d counted runs each after %d warm-up" % (
            title, entries, args.runs, args.warmup))
        rows = []
        for name, _ in tools:
            rs = case_runs[name]
            rows.append([name, "%.3f" % median([r.wall for r in rs]),
                         "%.3f" % median([r.cpu for r in rs]),
                         "%.2f" % mib(median([r.rss_kib for r in rs])),
                         "%.2f" % (1e6 * median([r.wall for r in rs]) / entries),
                         "yes" if all(r.ok for r in rs) else "NO"])
        print(fmt_table(rows, ["tool", "wall s", "user+sys s", "peak RSS MiB",
                               "us/entry", "result ok"]))
        ratio = pair_ratio(case_runs["modprep"], case_runs["floor"])
        print("modprep/floor wall ratio (median of %d per-round ratios): %.3f" % (
            args.runs, ratio))
    sys.stdout.flush()
    return runs


def pair_ratio(a, b):
    return median([x.wall / y.wall for x, y in zip(a, b)])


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


def bench_convert(args):
    base = os.path.join(args.workdir, "convert")
    if os.path.exists(base):
        shutil.rmtree(base)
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--modprep", required=True, help="the modprep binary")
    parser.add_argument("--floor", required=True, help="the walk_floor binary")
    parser.add_argument("--timer", required=True, help="the timed_run binary")
    parser.add_argument("--workdir", default="/var/tmp",
                        help="directory on the file system to measure; the driver works in a "
                             "fresh directory made inside it and removes only that")
    parser.add_argument("--runs", type=int, default=5, help="counted rounds")
    parser.add_argument("--warmup", type=int, default=1, help="warm-up rounds")
    parser.add_argument("--scale", type=float, default=1.0, help="tree scale of the main runs")
    parser.add_argument("--ini-mb", type=int, default=100, help="N for the conversion, in MiB")
    parser.add_argument("--no-peers", action="store_true", help="time modprep and the floor only")
    parser.add_argument("--no-scaling", action="store_true")
    parser.add_argument("--no-convert", action="store_true")
    args = parser.parse_args()
    args.modprep = os.path.abspath(args.modprep)
    args.floor = os.path.abspath(args.floor)
    args.timer = os.path.abspath(args.timer)
    parent = os.path.abspath(args.workdir)

    skip = {"convmv", "rename"} if args.no_peers else set(ensure_peers())
    if not args.no_peers:
        for peer in sorted(skip):
            print("note: %s is not installed; its row is left out" % peer)
    made_parent = not os.path.exists(parent)
    os.makedirs(parent, exist_ok=True)
    args.workdir = tempfile.mkdtemp(prefix="modprep-bench-", dir=parent)
    try:
        return run_all(args, skip)
    finally:
        shutil.rmtree(args.workdir)
        if made_parent:
            try:
                os.rmdir(parent)
            except OSError:
                pass


def run_all(args, skip):
    fs = subprocess.run(["df", "-T", args.workdir], capture_output=True, text=True).stdout
    fs_type = fs.splitlines()[-1].split()[1] if fs else "?"
    print("modprep walk and conversion benchmark")
    print("binary: %s" % args.modprep)
    print("scratch: %s (%s)" % (args.workdir, fs_type))
    print("kernel: %s, %d CPUs" % (os.uname().release, os.cpu_count()))
    sys.stdout.flush()

    s = args.scale
    tools = walk_tools(args, skip)
    log("generating trees")
    mixed = make_template(args.workdir, s, False)
    lower = make_template(args.workdir, s, True)
    main_runs, = bench_walk(args, [("Walk, mixed-case tree (scale %g)" % s,) + mixed], tools)
    shutil.rmtree(mixed[0])
    lower_runs, = bench_walk(args, [("Walk, already lower-case tree (scale %g)" % s,) + lower],
                             tools)
    shutil.rmtree(lower[0])

    # The small and the large tree run in the same rounds, so that the
    # machine's changing pace weighs on both sides of the growth ratio.
    scaling = {s: (mixed[1], main_runs["modprep"])}
    growth = None
    if not args.no_scaling:
        small, big = 0.5 * s, 2 * s
        trees = [make_template(args.workdir, f, False) for f in (small, big)]
        both = bench_walk(args, [("Walk, mixed-case tree (scale %g)" % f,) + t
                                 for f, t in zip((small, big), trees)], tools[:2])
        for f, t, r in zip((small, big), trees, both):
            shutil.rmtree(t[0])
            scaling[f] = (t[1], r["modprep"])
        growth = median([(b.wall / trees[1][1]) / (a.wall / trees[0][1])
                         for a, b in zip(both[0]["modprep"], both[1]["modprep"])])
    conv = None if args.no_convert else bench_convert(args)

    print("\nTargets (measured here, not asserted)")
    r_mixed = pair_ratio(main_runs["modprep"], main_runs["floor"])
    r_lower = pair_ratio(lower_runs["modprep"], lower_runs["floor"])
    rss = {f: mib(max(r.rss_kib for r in rs)) for f, (_, rs) in scaling.items()}
    print("- peak RSS of modprep during the walk at scale %g, largest counted run: %.2f MiB (at most 4): %s" % (
        s, rss[s], verdict(rss[s] <= 4)))
    if len(scaling) == 3:
        lo, hi = min(rss.values()), max(rss.values())
        print("- peak RSS at scale %s: %s MiB, spread %.1f%% (within 10%%): %s" % (
            ", ".join("%g" % f for f in sorted(rss)),
            ", ".join("%.2f" % rss[f] for f in sorted(rss)),
            100 * (hi / lo - 1), verdict(hi <= 1.10 * lo)))
        print("- time per entry, scale %g over scale %g, median of per-round ratios: "
              "x%.3f (within 15%%): %s" % (big, small, growth, verdict(abs(growth - 1) <= 0.15)))
    if conv:
        for kind, (ratio, rss_pairs) in conv.items():
            print("- conversion, %s: 2N/N wall ratio %.3f (at most 2.2): %s" % (
                kind, ratio, verdict(ratio <= 2.2)))
        (_, pairs) = conv["one line"]
        extra = [mib(k) - size / 2**20 for size, k in pairs]
        print("- conversion, one line: peak RSS minus line %.2f MiB at N, %.2f MiB at 2N "
              "(a constant): %s" % (extra[0], extra[1], verdict(abs(extra[1] - extra[0]) < 2)))
    print("- modprep/floor median wall ratio, already lower-case tree: %.3f (at most 1.02): %s" % (
        r_lower, verdict(r_lower <= 1.02)))
    print("- modprep/floor median wall ratio, mixed-case tree: %.3f (at most 1.02): %s" % (
        r_mixed, verdict(r_mixed <= 1.02)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
