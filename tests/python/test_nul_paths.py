"""Path arguments that hold a NUL character.

The OS reads a path up to its first NUL, so the part before it would name
some other file: an existing file that an export overwrites, a folder that
is taken for the one asked for.  Such a path names no file: every entry
point answers as it does for a path that does not exist, and nothing is
opened, created or written through the part before the NUL.
"""

import os

import pytest

import acqbuilder
from conftest import SMALL_PARAMS, small_event


def outcome(call):
    """What a call gives: ("ok", value) or (exception class name, args)."""
    try:
        return ("ok", call())
    except Exception as e:  # noqa: BLE001 - the outcome is what is compared
        return (type(e).__name__, e.args)


def tree(root):
    """Every file under root with its bytes."""
    found = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = f.read()
    return found


class FsPath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.fixture
def work(tmp_path, monkeypatch):
    """A current folder holding the acquisition run7 (5 events), an existing
    file notes.txt and an empty folder out."""
    monkeypatch.chdir(tmp_path)
    acqbuilder.write_acquisition(tmp_path / "run7", params=SMALL_PARAMS,
                                 chunks=[[small_event(k) for k in range(5)]])
    (tmp_path / "notes.txt").write_text("the user's own notes\n")
    (tmp_path / "out").mkdir()
    return tmp_path


@pytest.mark.parametrize("make", [str, FsPath], ids=["str", "fspath"])
def test_acquisition_paths_with_a_nul_name_nothing(module, work, make):
    assert module.is_acquisition(make("run7"))
    assert not module.is_acquisition(make("run7\0junk"))
    assert not module.is_acquisition(make(str(work / "run7") + "\0"))

    assert len(module.list_acquisitions(make("."))) == 1
    assert module.list_acquisitions(make(".\0")) == []
    assert module.list_acquisitions(make(str(work) + "\0/elsewhere")) == []

    missing = outcome(lambda: module.Acquisition(make("nosuch")))
    assert missing == ("FileNotFoundError", ("Invalid path",))
    for path in ("run7\0junk", "run7\0", str(work / "run7") + "\0", "\0run7"):
        assert outcome(lambda: module.Acquisition(make(path))) == missing, repr(path)


def with_metadata(root, name, text):
    acqbuilder.write_acquisition(root / name, metadata=text, chunks=[[small_event(0)]])
    return name


@pytest.mark.parametrize("out_dir", [
    "notes.txt\0",            # an existing file would be replaced by a CSV file
    "nosuch\0x",              # a file "nosuch" would be created
    "nul\0ignored",           # every block would be written over one file
    "out\0",                  # an existing folder
    "\0",
])
def test_export_to_a_path_with_a_nul_writes_nothing(module, work, out_dir):
    acq = module.Acquisition("run7")
    before = tree(work)
    for indices in (range(5), range(2500), []):
        expected = outcome(lambda: module.export_csv(acq, indices, "missing", False))
        assert outcome(lambda: module.export_csv(acq, indices, out_dir, False)) == expected
        assert outcome(lambda: module.export_csv(acq, indices, FsPath(out_dir), True)) == expected
    assert tree(work) == before
    assert outcome(lambda: module.export_csv(acq, range(5), out_dir, False)) == (
        "ExportError", ("Could not export: invalid path",))


def test_export_errors_keep_their_order_with_a_nul_out_dir(module, work):
    # The metadata is read before any file is opened: its error comes first,
    # as for a missing folder.
    acq = module.Acquisition("run7")
    (work / "run7" / "metadata.yml").write_text("params: [1, 2\n")
    missing = outcome(lambda: module.export_csv(acq, range(5), "missing", False))
    assert missing[0] == "MetadataError"
    assert outcome(lambda: module.export_csv(acq, range(5), "out\0x", False)) == missing

    with_metadata(work, "other", acqbuilder.metadata_text(acqbuilder.params("nosuchmodel", 1, 2, 2)))
    other = module.Acquisition("other")
    missing = outcome(lambda: module.export_csv(other, range(1), "missing", False))
    assert missing == ("ExportError", ("Could not export: error occurred while parsing",))
    assert outcome(lambda: module.export_csv(other, range(1), "out\0x", False)) == missing


def test_an_empty_out_dir_is_the_current_folder(module, work):
    acq = module.Acquisition("run7")
    assert module.export_csv(acq, range(5), "", False) is None
    module.export_csv(acq, range(5), "out", False)
    assert (work / "run7 (chunk 0).csv").read_bytes() == (work / "out" / "run7 (chunk 0).csv").read_bytes()
