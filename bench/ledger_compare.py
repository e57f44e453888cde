#!/usr/bin/env python3
"""Trial balance: KOVIRA's journal store against ledger-cli on the same generated transactions.

For each size (journal lines) the same books are written twice by `kovira_bench --journal-tool gen`: a
KOVIRA store (DATA/store.db layout) and a ledger-cli journal. Then a cold trial balance is timed in both,
wall clock and processor time (best of --runs each): `kovira_bench --journal-tool tb DIR` opens the store, reads the book and
totals every ledger; `ledger -f FILE balance` parses the file and prints the balances. The per-ledger nets
of the two are compared before any time is reported, and the run fails unless KOVIRA is faster (wall clock)
at every size.

Usage: bench/ledger_compare.py [--bench build/kovira_bench] [--sizes 10000,100000,1000000] [--runs 3]
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time


def best_time(cmd, runs):
    """Best wall time and best processor time (user + system) of `runs` runs, in seconds."""
    best_wall = best_cpu = None
    for _ in range(runs):
        r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        t0 = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wall = time.perf_counter() - t0
        r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
        best_wall = wall if best_wall is None else min(best_wall, wall)
        best_cpu = cpu if best_cpu is None else min(best_cpu, cpu)
    return best_wall, best_cpu


def kovira_nets(bench, d):
    out = subprocess.run([bench, "--journal-tool", "tb", d, "--print"], check=True, capture_output=True, text=True).stdout
    nets = {}
    for line in out.splitlines():
        name, net = line.rsplit("\t", 1)
        nets[name] = int(net)
    return nets


def ledger_nets(ledger, f):
    fmt = "%(account)\t%(quantity(scrub(display_total)))\n"
    out = subprocess.run([ledger, "-f", f, "balance", "--flat", "--no-total", "--empty", "--format", fmt],
                         check=True, capture_output=True, text=True).stdout
    nets = {}
    for line in out.splitlines():
        if not line.strip():
            continue
        name, amount = line.rsplit("\t", 1)
        amount = amount.replace(",", "").strip()
        neg = amount.startswith("-")
        whole, _, frac = amount.lstrip("-").partition(".")
        paise = int(whole or "0") * 100 + int((frac + "00")[:2])
        nets[name] = -paise if neg else paise
    return nets


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default=os.path.join("build", "kovira_bench"))
    ap.add_argument("--ledger", default=shutil.which("ledger") or "ledger")
    ap.add_argument("--sizes", default="10000,100000,1000000")
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    if not shutil.which(args.ledger) and not os.path.exists(args.ledger):
        sys.exit("ledger-cli is not installed (Debian package: ledger)")

    sizes = [int(s) for s in args.sizes.split(",") if s.strip()]
    print(f"{'lines':>10} {'kovira s':>10} {'ledger s':>10} {'ratio':>8} {'kovira cpu':>11} {'ledger cpu':>11} {'cpu ratio':>10}")
    slower = []
    with tempfile.TemporaryDirectory(prefix="kovira-ledger-") as tmp:
        for n in sizes:
            d = os.path.join(tmp, str(n))
            subprocess.run([args.bench, "--journal-tool", "gen", str(n), d], check=True)
            journal = os.path.join(d, "ledger.dat")
            k, l = kovira_nets(args.bench, d), ledger_nets(args.ledger, journal)
            k = {a: v for a, v in k.items() if v != 0}
            l = {a: v for a, v in l.items() if v != 0}
            if k != l:
                diff = sorted(set(k.items()) ^ set(l.items()))[:6]
                sys.exit(f"balances differ at {n} lines: {diff}")
            tk, ck = best_time([args.bench, "--journal-tool", "tb", d], args.runs)
            tl, cl = best_time([args.ledger, "-f", journal, "balance"], args.runs)
            print(f"{n:>10} {tk:>10.3f} {tl:>10.3f} {tl / tk:>7.1f}x {ck:>11.3f} {cl:>11.3f} {cl / max(ck, 1e-6):>9.1f}x",
                  flush=True)
            if tk >= tl:
                slower.append(n)
    if slower:
        sys.exit(f"KOVIRA was not faster at {slower} lines")


if __name__ == "__main__":
    main()
