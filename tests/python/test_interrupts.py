"""An interrupt is never taken for a failure.

Where the module passes over a failed entry, step or hint (an acquisition
list_acquisitions cannot make, the end of an iteration, a length it only
uses to size a buffer), it discards only exceptions derived from Exception.
KeyboardInterrupt and SystemExit end the call and reach the script.

list_acquisitions is checked in child interpreters: with a yaml.safe_load
that raises on its k-th call (installed before the module first looks it
up), and with a real SIGINT sent once the child has shown progress.
"""

import os
import resource
import signal
import subprocess
import sys
import threading

import pytest

import acqbuilder
from conftest import CHILD_WALL_LIMIT_S, SMALL_PARAMS, child_env, run_limited, small_event

ENTRIES = 12


@pytest.fixture
def root(tmp_path):
    """A folder of ENTRIES small acquisitions."""
    for n in range(ENTRIES):
        acqbuilder.write_acquisition(tmp_path / f"run{n:02d}", params=SMALL_PARAMS, chunks=[[small_event(n)]])
    return tmp_path


FAILING_LOAD = r"""
import sys, yaml
root, k, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]
real = yaml.safe_load
calls = 0

def safe_load(text):
    global calls
    calls += 1
    if calls == k:
        raise {"interrupt": KeyboardInterrupt, "exit": SystemExit, "error": ValueError}[kind]("from the load")
    return real(text)

yaml.safe_load = safe_load
import vexoacq
try:
    found = vexoacq.list_acquisitions(root)
except BaseException as e:
    print(type(e).__name__, calls)
else:
    print("returned", len(found), calls)
"""


@pytest.mark.parametrize("k", [1, 5, 12])
@pytest.mark.parametrize("kind, expected", [
    ("interrupt", "KeyboardInterrupt {k}"),
    ("exit", "SystemExit {k}"),
    # An ordinary failure still leaves its entry out and the listing goes on.
    ("error", "returned 11 12"),
])
def test_list_acquisitions_passes_on_interrupts_from_the_load(root, k, kind, expected):
    proc = run_limited([sys.executable, "-c", FAILING_LOAD, str(root), str(k), kind], cpu_seconds=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == expected.format(k=k).split()


# The child reports each yaml.safe_load call on stdout and, once the parent
# has seen call PROGRESS, waits on a pipe that the parent closes only after
# it has sent SIGINT, so that the signal always arrives during the listing;
# the rest of the entries are read by the real loader.
SIGNALLED = r"""
import os, sys, yaml
root, progress, gate = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
real = yaml.safe_load
calls = 0

def safe_load(text):
    global calls
    calls += 1
    loaded = real(text)
    print("load", calls, flush=True)
    if calls == progress:
        os.read(gate, 1)   # returns at EOF, once the parent has signalled
    return loaded

yaml.safe_load = safe_load
import vexoacq
try:
    found = vexoacq.list_acquisitions(root)
except KeyboardInterrupt:
    print("interrupted", calls, flush=True)
else:
    print("returned", len(found), calls, flush=True)
"""


def limit_cpu():
    resource.setrlimit(resource.RLIMIT_CPU, (60, 65))


@pytest.mark.parametrize("progress", [1, 6, ENTRIES])
def test_sigint_during_list_acquisitions_raises_keyboard_interrupt(root, progress):
    gate_r, gate_w = os.pipe()
    with subprocess.Popen([sys.executable, "-c", SIGNALLED, str(root), str(progress), str(gate_r)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env(),
                          pass_fds=(gate_r,), preexec_fn=limit_cpu) as proc:
        os.close(gate_r)
        # Only a child that blocks for good gets near this.
        hang_bound = threading.Timer(CHILD_WALL_LIMIT_S, proc.kill)
        hang_bound.start()
        try:
            for line in proc.stdout:
                if line.split() == ["load", str(progress)]:
                    break
            else:
                pytest.fail(f"the child ended before load {progress}: {proc.stderr.read()}")
            proc.send_signal(signal.SIGINT)
        finally:
            os.close(gate_w)
        try:
            rest, err = proc.communicate()
        finally:
            hang_bound.cancel()
    assert proc.returncode == 0, err
    assert rest.split()[-2:] == ["interrupted", str(progress)]


class Interrupting:
    """A sequence whose __len__ or __index__ raises `exc`."""

    def __init__(self, exc, items=()):
        self.exc = exc
        self.items = list(items)

    def __len__(self):
        raise self.exc

    def __getitem__(self, i):
        return self.items[i]

    def __index__(self):
        raise self.exc


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupts_from_argument_hooks_reach_the_caller(module, five_events, tmp_path, exc):
    acq = module.Acquisition(str(five_events))
    with pytest.raises(exc):
        acq[Interrupting(exc)]
    with pytest.raises(exc):
        module.export_csv(acq, Interrupting(exc, [0, 1]), str(tmp_path), False)
    assert not list(tmp_path.glob("*.csv"))
    with pytest.raises(exc):
        module.ecc_check(Interrupting(exc, [0, 0]))


def test_failing_argument_hooks_are_still_passed_over(module, five_events, tmp_path):
    acq = module.Acquisition(str(five_events))
    with pytest.raises(TypeError, match="index must be an int or a slice"):
        acq[Interrupting(ValueError)]
    # The length is only a hint: iteration gives the indices.
    assert module.export_csv(acq, Interrupting(ValueError, [0, 1]), str(tmp_path), False) is None
    assert (tmp_path / "five (chunk 0).csv").exists()
    assert module.ecc_check(Interrupting(ValueError, [0, 0])) == []
