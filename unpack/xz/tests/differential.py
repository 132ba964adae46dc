#!/usr/bin/python3
"""Differential tests: streams made now by the `xz` command must decode with
unpack-xz (the image's decoder) byte for byte to what `xz -d` gives, and
streams outside the supported subset must be refused with the decoder's
message.

  differential.py GROUP UNPACK_XZ WORKDIR
"""
import concurrent.futures
import os
import random
import subprocess
import sys

import corpus

UNSUPPORTED = "Input was encoded with settings that are not supported by this XZ decoder"


def inputs_basic(rng):
    text = b"".join(b"line %d of a text that repeats with small changes %s\n" % (i, b"x" * (i % 17)) for i in range(20000))
    return {
        "empty": b"",
        "one_byte": b"K",
        "text": text,
        "random": rng.randbytes(1 << 20),
        "repetitive": b"A" * (3 << 20) + b"AB" * 100000 + b"ABCDEFG" * 50000,
        "zeros": bytes(5 << 20),
    }


# (name, xz options)
PRESETS = [("p%d" % p, ["-%d" % p]) for p in range(10)] + [("p6e", ["-6e"]), ("p9e", ["-9e"]), ("p0e", ["-0e"])]

OPTION_VARIANTS = [
    ("lc0_lp0_pb0", ["--lzma2=preset=6,lc=0,lp=0,pb=0"]),
    ("lc4_lp0_pb2", ["--lzma2=preset=6,lc=4,lp=0,pb=2"]),
    ("lc0_lp4_pb4", ["--lzma2=preset=6,lc=0,lp=4,pb=4"]),
    ("lc1_lp3_pb1", ["--lzma2=preset=6,lc=1,lp=3,pb=1"]),
    ("lc2_lp2_pb2", ["--lzma2=preset=6,lc=2,lp=2,pb=2"]),
    ("dict4k", ["--lzma2=preset=6,dict=4KiB"]),
    ("dict6k", ["--lzma2=preset=6,dict=6KiB"]),
    ("dict64k_nice273", ["--lzma2=preset=6,dict=64KiB,nice=273"]),
    ("dict192m", ["--lzma2=preset=6,dict=192MiB"]),
    ("dict1536m_fast", ["--lzma2=preset=1,dict=1536MiB"]),
    ("mf_hc3", ["--lzma2=preset=4,mf=hc3,mode=fast"]),
    ("mf_bt2", ["--lzma2=preset=6,mf=bt2,depth=4"]),
    ("blocks_64k", ["--block-size=65536"]),
    ("blocks_1m_arm", ["--block-size=1MiB", "--arm", "--lzma2=preset=6"]),
    ("block_list", ["--block-list=1000,70000,3,200000"]),
    ("t1", ["-T1", "-6"]),
    ("t4", ["-T4", "--block-size=300000"]),
    ("check_none", ["--check=none"]),
    ("check_none_arm", ["--check=none", "--arm", "--lzma2=preset=2"]),
]

REFUSED = [
    ("crc64", ["--check=crc64"]),
    ("sha256", ["--check=sha256"]),
    ("x86", ["--x86", "--lzma2=preset=1"]),
    ("powerpc", ["--powerpc", "--lzma2=preset=1"]),
    ("ia64", ["--ia64", "--lzma2=preset=1"]),
    ("armthumb", ["--armthumb", "--lzma2=preset=1"]),
    ("sparc", ["--sparc", "--lzma2=preset=1"]),
    ("delta", ["--delta=dist=4", "--lzma2=preset=1"]),
    ("arm_start_offset", ["--arm=start=16", "--lzma2=preset=1"]),
    ("arm_and_delta", ["--delta", "--arm", "--lzma2=preset=1"]),
]


def compress(path, opts, out):
    args = ["xz", "-c", "-k", "-T1", "--check=crc32"] + opts + [path]
    with open(out, "wb") as fh:
        subprocess.run(args, stdout=fh, check=True)


def check_decodes(tool, work, name, data_path, opts):
    stream = os.path.join(work, name + ".xz")
    ours = os.path.join(work, name + ".ours")
    compress(data_path, opts, stream)
    ref = subprocess.run(["xz", "-dc", stream], stdout=subprocess.PIPE, check=True).stdout
    r = subprocess.run([tool, stream, ours], stderr=subprocess.PIPE)
    if r.returncode != 0:
        return "%s: unpack-xz failed (%d): %s" % (name, r.returncode, r.stderr.decode().strip())
    with open(ours, "rb") as fh:
        got = fh.read()
    os.unlink(ours)
    os.unlink(stream)
    if got != ref:
        return "%s: output differs (%d bytes, xz gives %d)" % (name, len(got), len(ref))
    return None


def check_refused(tool, work, name, data_path, opts):
    stream = os.path.join(work, name + ".xz")
    compress(data_path, opts, stream)
    r = subprocess.run([tool, stream, os.path.join(work, name + ".ours")], stderr=subprocess.PIPE)
    msg = r.stderr.decode().strip()
    if r.returncode != 1 or msg != UNSUPPORTED:
        return "%s: expected refusal, got %d %r" % (name, r.returncode, msg)
    return None


def write(work, name, data):
    path = os.path.join(work, name + ".bin")
    with open(path, "wb") as fh:
        fh.write(data)
    return path


def cases_for(group, work):
    rng = random.Random(0x4B455354)
    jobs = []
    if group == "inputs":
        for name, data in inputs_basic(rng).items():
            path = write(work, name, data)
            for o, opts in [("p0", ["-0"]), ("p6", ["-6"]), ("p9e", ["-9e"]), ("arm", ["--arm", "--lzma2=preset=6"])]:
                jobs.append((check_decodes, "%s_%s" % (name, o), path, opts))
    elif group == "presets":
        text = inputs_basic(rng)["text"][:600000]
        arm = corpus.arm(1 << 20)
        tp, ap = write(work, "text", text), write(work, "armcode", arm)
        for name, opts in PRESETS:
            jobs.append((check_decodes, "text_" + name, tp, opts))
            jobs.append((check_decodes, "armcode_" + name, ap, opts))
            jobs.append((check_decodes, "armcode_arm_" + name, ap, ["--arm", "--lzma2=preset=" + opts[0][1:]]))
    elif group == "options":
        mixed = corpus.mixed(3 << 20)
        arm = corpus.arm(2 << 20)
        mp, ap = write(work, "mixed", mixed), write(work, "armcode", arm)
        for name, opts in OPTION_VARIANTS:
            jobs.append((check_decodes, "mixed_" + name, mp, opts))
            jobs.append((check_decodes, "armcode_" + name, ap, opts))
    elif group == "large":
        arm = corpus.arm(24 << 20)
        mixed = corpus.mixed(16 << 20)
        ap, mp = write(work, "armcode", arm), write(work, "mixed", mixed)
        jobs.append((check_decodes, "armcode_24m_arm_p6", ap, ["--arm", "--lzma2=preset=6"]))
        jobs.append((check_decodes, "armcode_24m_p1", ap, ["-1"]))
        jobs.append((check_decodes, "armcode_24m_arm_blocks", ap, ["--arm", "--lzma2=preset=3", "--block-size=4MiB"]))
        jobs.append((check_decodes, "mixed_16m_p2", mp, ["-2"]))
        jobs.append((check_decodes, "mixed_16m_p6_none", mp, ["-6", "--check=none"]))
    elif group == "refused":
        arm = corpus.arm(200000)
        ap = write(work, "armcode", arm)
        for name, opts in REFUSED:
            jobs.append((check_refused, name, ap, opts))
    else:
        raise SystemExit("unknown group " + group)
    return jobs


def main():
    group, tool, work = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3]
    work = os.path.join(work, group)
    os.makedirs(work, exist_ok=True)
    jobs = cases_for(group, work)
    failures = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        futures = {pool.submit(fn, tool, work, name, path, opts): name for fn, name, path, opts in jobs}
        for f in concurrent.futures.as_completed(futures):
            err = f.result()
            print("FAIL " + err if err else "ok   " + futures[f], flush=True)
            if err:
                failures.append(err)
    print("%d cases, %d failed" % (len(jobs), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
