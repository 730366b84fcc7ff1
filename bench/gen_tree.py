#!/usr/bin/env python3
"""Writes a synthetic game installation for timing the lowercasing walk.

At scale 1 the tree holds about 60,000 entries: a flat folder of 40,000
files with upper-case 8.3 names (the shape that makes a walk slow), a data
folder, nested music and sound folders, and 150 mod folders three levels
deep, with mixed-case names throughout. Every count is multiplied by the
scale factor. With --lower every name is already in lower case, as the tree
is after a first run. The names are drawn from a fixed seed, so a given
scale always yields the same tree. Files are empty: the walk only renames.

Usage: gen_tree.py DEST [--scale S] [--lower]
Prints the number of entries below DEST (DEST itself not counted).
"""

import argparse
import os
import random
import sys

EXTENSIONS = ["DAT", "BIN", "CFG", "IMG", "SND", "TXT", "SCR", "MAP", "OBJ", "PAL", "FNT", "IDX"]
ALNUM = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"


def nested(top, groups, group_name, subs, sub_name, files, file_name):
    """Yields top/group/sub/file, `groups` x `subs` x `files` deep."""
    yield top, True
    for g in range(groups):
        group = "%s/%s" % (top, group_name % g)
        yield group, True
        for s in range(subs):
            sub = "%s/%s" % (group, sub_name % s)
            yield sub, True
            for k in range(files):
                yield "%s/%s" % (sub, file_name(g, s, k)), False


def plan(scale):
    """Yields (relative path, is_directory), parents before children."""
    rng = random.Random(4)

    def n(count):
        return max(1, round(count * scale))

    # The settings file of an installation: without it the walk asks once
    # more whether to go on, and the answers the driver gives would decline.
    for name in ["baldur.ini", "Game.exe", "INDEX.KEY", "Strings.DAT", "Keymap.ini",
                 "Install.log", "Setup-Kits.exe", "Readme.TXT", "Language.INI"]:
        yield name, False

    # The flat folder: unique upper-case 8.3 names in no particular order.
    yield "Assets", True
    seen = set()
    while len(seen) < n(40000):
        stem = "".join(rng.choice(ALNUM) for _ in range(rng.randint(4, 8)))
        name = stem + "." + rng.choice(EXTENSIONS)
        if name not in seen:
            seen.add(name)
            yield "Assets/" + name, False

    yield "Data", True
    for i in range(n(2000)):
        yield "Data/PACK%04d.Dat" % i, False

    yield from nested("Music", n(30), "Theme%02d", 4, "Part%d", 10,
                      lambda g, s, k: "Track%02d.OGG" % k)
    yield from nested("Sounds", n(20), "Group%02d", 5, "Set%d", 40,
                      lambda g, s, k: "SND%02d%d%02d.WAV" % (g % 100, s, k))

    # Mods unpack into the installation folder itself, each in its own tree.
    for m in range(n(150)):
        mod = "Mod%03d_Kit" % m
        yield mod, True
        yield mod + "/Setup-Mod%03d.INS" % m, False
        yield mod + "/README.txt", False
        yield mod + "/Lang", True
        for lang in ["English", "French", "German"]:
            d = "%s/Lang/%s" % (mod, lang)
            yield d, True
            for k in range(10):
                yield "%s/Setup%02d.TXT" % (d, k), False
        yield mod + "/Script", True
        yield mod + "/Script/Lib", True
        for k in range(15):
            yield "%s/Script/Lib/Macro%02d.INC" % (mod, k), False
        yield mod + "/Art", True
        yield mod + "/Art/Icons", True
        for k in range(26):
            yield "%s/Art/Icons/ICON%02dA.IMG" % (mod, k), False


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dest")
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--lower", action="store_true",
                        help="write every name in lower case already")
    args = parser.parse_args()
    os.makedirs(args.dest)
    count = 0
    for rel, is_dir in plan(args.scale):
        if args.lower:
            rel = rel.lower()
        path = os.path.join(args.dest, rel)
        if is_dir:
            os.mkdir(path)
        else:
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
        count += 1
    print(count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
