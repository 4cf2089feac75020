"""Worker threads that the OS refuses to start.

Under a process or thread limit, or on a machine short of resources for a
moment, pthread_create fails with EAGAIN.  The pool then works with the
threads that did start, down to the calling thread alone: the ECC check and
the CSV export give the results of a one-thread pool, finish, and raise
nothing.

The children preload a shim (support/refuse_thread_start.c, built here with
the C compiler) whose pthread_create fails on the main thread once k calls
made there have succeeded.  Each child runs under a CPU-time limit and a wall
limit of minutes, which only a hang reaches.
"""

import json
import os
import shutil
import subprocess
import sys

import pytest

import acqbuilder
from conftest import child_env, run_limited

HERE = os.path.dirname(os.path.abspath(__file__))
EVENTS = 20


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the pthread_create shim")
    out = tmp_path_factory.mktemp("shim") / "refuse_thread_start.so"
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(out),
                    os.path.join(HERE, "support", "refuse_thread_start.c"), "-ldl"],
                   check=True, timeout=600)
    return str(out)


@pytest.fixture(scope="module")
def workload(tmp_path_factory):
    """A tolv96 acquisition of EVENTS full events (four kinds over two chunks)
    and a dense raw event whose check wakes pool threads."""
    root = tmp_path_factory.mktemp("workload")
    evs = [acqbuilder.tolv96_event(lambda ch, k, s=s: (ch * 7 + k * s) % 1024) for s in (1, 3, 5, 7)]
    acq = acqbuilder.write_acquisition(root / "acq", params=acqbuilder.params("tolv96", 96, 1, 4096),
                                       chunks=[evs * 3, evs * 2])
    dense = bytearray(6 * 131140 + 2)
    for ch in range(96):
        start = (ch // 16) * 131140 + (ch % 16) * 8196 + 3
        for k in range(200):
            pos = start + 2 * ((k * 4093 + ch * 31) % 4096)
            dense[pos:pos + 2] = (1 << ((ch + k) % 14)).to_bytes(2, "little")
    (root / "dense.bin").write_bytes(bytes(dense))
    return root


CHILD = r"""
import ctypes, hashlib, json, os, sys
import vexoacq
root, mode, out = sys.argv[1], sys.argv[2], sys.argv[3]
digest = hashlib.sha256()
if mode == "ecc":
    with open(os.path.join(root, "dense.bin"), "rb") as f:
        raw = f.read()
    first = vexoacq.ecc_check(raw)
    same = True
    for _ in range(200):
        same &= vexoacq.ecc_check(raw) == first
        fixed = vexoacq.ecc_correct(raw)
    digest.update(repr(first).encode())
    digest.update(fixed)
else:
    os.mkdir(out)
    acq = vexoacq.Acquisition(os.path.join(root, "acq"))
    for _ in range(3):
        vexoacq.export_csv(acq, list(range(%d)), out, False)
    for name in sorted(os.listdir(out)):
        with open(os.path.join(out, name), "rb") as f:
            digest.update(name.encode() + f.read())
    same = True
try:
    refused = ctypes.CDLL(None).vexo_test_refused_thread_starts()
except AttributeError:
    refused = None
print(json.dumps({"digest": digest.hexdigest(), "same": same, "refused": refused,
                  "threads": len(os.listdir("/proc/self/task"))}))
""" % EVENTS


def run_child(workload, mode, out, **env_vars):
    env = child_env()
    env.update(env_vars)
    proc = run_limited([sys.executable, "-c", CHILD, str(workload), mode, str(out)], cpu_seconds=300, env=env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    return json.loads(proc.stdout)


@pytest.fixture(scope="module")
def reference(workload, tmp_path_factory):
    """Each mode's results on a one-thread pool, without the shim."""
    out = tmp_path_factory.mktemp("reference")
    return {mode: run_child(workload, mode, out / mode, RAYON_NUM_THREADS="1")["digest"]
            for mode in ("ecc", "export")}


@pytest.mark.parametrize("mode", ["ecc", "export"])
@pytest.mark.parametrize("k", [0, 1, 2, 4])
def test_refused_thread_starts_leave_results_unchanged(shim, workload, reference, tmp_path, mode, k):
    got = run_child(workload, mode, tmp_path / "out", LD_PRELOAD=shim, VEXO_TEST_THREAD_STARTS=str(k),
                    RAYON_NUM_THREADS="8")
    assert got["refused"] >= 1, "the shim refused no thread start"
    assert got["same"]
    assert got["digest"] == reference[mode]
    # The pool keeps the threads that started, beside the calling thread.
    assert got["threads"] <= k + 1
