#!/usr/bin/python3
"""Proves that libraries of the image call nothing but our own code: every
symbol they leave undefined (nm -u) must be defined by one of them, or, with
--defined-by-build-tree, by any static library of the ARM build tree, or by
an archive named with --also-defined-by (libfdt, which the image links by
design), or be named with --defined-by-image-link (what the image's own
link adds, such as the payload's bounds). Anything else (a C library routine, an unexpected compiler helper)
fails. _GLOBAL_OFFSET_TABLE_ is the linker's own.

Optionally also: the named symbols are zero-initialised data (nm type B), and
the named libraries hold no writable initialised data.

usage: check_undefined.py ARM_BUILD_DIR LIB... [--defined-by-build-tree]
           [--also-defined-by ARCHIVE...] [--defined-by-image-link SYMBOL...]
           [--zero-initialised SYMBOL...]
           [--no-writable-data LIB...]
(LIB paths relative to ARM_BUILD_DIR)
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestu_harness as kh  # noqa: E402

LINKER_DEFINED = {"_GLOBAL_OFFSET_TABLE_"}


def nm(*args):
    return subprocess.run([kh.need_tool(kh.NM), "-P"] + list(args), check=True,
                          capture_output=True, text=True).stdout.splitlines()


def names(lines, want_undefined):
    """Symbol names of nm -P lines (archive member headers end in ':')."""
    out = set()
    for line in lines:
        f = line.split()
        if len(f) >= 2 and not f[0].endswith(":") and not f[0].endswith("]:"):
            if (f[1] == "U") == want_undefined:
                out.add(f[0])
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("arm_dir")
    ap.add_argument("libs", nargs="+")
    ap.add_argument("--defined-by-build-tree", action="store_true")
    ap.add_argument("--also-defined-by", nargs="+", default=[])
    ap.add_argument("--defined-by-image-link", nargs="+", default=[])
    ap.add_argument("--zero-initialised", nargs="+", default=[])
    ap.add_argument("--no-writable-data", nargs="+", default=[])
    args = ap.parse_args()
    arm_dir = kh.arm_build_dir(args.arm_dir)
    libs = [kh.need_file(os.path.join(arm_dir, l)) for l in args.libs]
    extra = [kh.need_file(a, "run tools/setup.sh") for a in args.also_defined_by]
    providers = list(libs)
    if args.defined_by_build_tree:
        for root, _, files in os.walk(arm_dir):
            providers += [os.path.join(root, f) for f in files if f.endswith(".a")]
    providers += extra

    report = kh.Reporter("undefined symbols of " + " ".join(args.libs))
    defined = names(nm("--defined-only", "-g", *providers), False)
    undefined = names(nm("-u", *libs), True)
    foreign = sorted(undefined - defined - LINKER_DEFINED - set(args.defined_by_image_link))
    report.check("every undefined symbol provided by our own code", not foreign,
                 "not provided: " + " ".join(foreign))

    if args.zero_initialised:
        kinds = {}
        for line in nm("-g", *libs):
            f = line.split()
            if len(f) >= 2 and f[1] != "U":
                kinds[f[0]] = f[1]
        for sym in args.zero_initialised:
            report.equal("%s in zero-initialised data (nm type)" % sym, kinds.get(sym), "B")
    for lib in args.no_writable_data:
        sizes = subprocess.run(["arm-none-eabi-size", "-A", os.path.join(arm_dir, lib)], check=True,
                               capture_output=True, text=True).stdout.splitlines()
        data = sorted({f[0] for f in (l.split() for l in sizes)
                       if len(f) >= 2 and f[0].startswith(".data") and f[1].isdigit() and int(f[1]) > 0})
        report.check("no writable initialised data in " + lib, not data, " ".join(data))
    report.finish("%d undefined symbols, all provided by our own code" % len(undefined))


if __name__ == "__main__":
    main()
