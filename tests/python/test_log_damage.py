"""A damaged or missing log as a user meets it through the installed command: what the daemon's
log, `lorimet stats` and `lorimet doctor` (text and JSON) say about records an open set aside,
and a folded store whose log is gone, which no daemon opens until the log is back."""
import json
import struct

import pytest

from daemon_helpers import Served, clean_env, lorimet


@pytest.fixture
def store(tmp_path):
    """A fresh data directory, the environment commands run in and a starter of `lorimet serve`
    with options; its daemon is stopped after."""
    data = tmp_path / "data"
    env = clean_env(HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "xdg"),
                    LORIMET_DATA_DIR=str(data), LORIMET_NAMESPACE="shop")
    served = Served(data, env, tmp_path)
    yield data, env, served.start
    served.stop()


def run(env, cwd, *args):
    code, out, err = lorimet(*args, env=env, cwd=cwd)
    assert code == 0, err
    return out


def frames(log):
    """The offset and length of every frame of a log's bytes."""
    out, at = [], 16
    while at + 12 <= len(log):
        (length,) = struct.unpack_from("<I", log, at)
        out.append((at, 12 + length))
        at += 12 + length
    assert at == len(log)
    return out


def test_damage_is_told_where_a_user_looks_until_its_copy_goes(store, tmp_path):
    data, env, _ = store
    keys = [f"k{i}" for i in range(7)]
    for key in keys:
        run(env, tmp_path, "put", key, f"value of {key}")
    run(env, tmp_path, "stop")
    log_path = data / "lorimet.wal"
    log = bytearray(log_path.read_bytes())
    found = frames(log)
    assert len(found) == len(keys)
    at, size = found[3]
    log[at + 12 + size // 2] ^= 0x01
    log_path.write_bytes(log)

    # The writes before the damage read back; the damaged one and those after it do not.
    assert run(env, tmp_path, "get", "k2") == "value of k2\n"
    assert run(env, tmp_path, "get", "k3") == ""
    assert run(env, tmp_path, "get", "k6") == ""
    copy = data / f"lorimet.wal.cut-{at}"
    assert copy.read_bytes() == bytes(log[at:])
    told = (f"{len(keys) - 3} records ({len(log) - at} bytes) cut off the log at offset {at} were "
            f"set aside in {copy} and not replayed: the first is damaged, and {len(keys) - 4} "
            f"whole record(s) follow it")
    daemon_log = (data / "lorimet-daemon.log").read_text().splitlines()
    assert (f"lorimet: data directory {data}; recovered 0 change(s) from the snapshot and 3 from "
            f"the log; the log is damaged (the record at offset {at} does not match its "
            f"checksum): {told}") in daemon_log, daemon_log
    assert not any("incomplete final record" in line for line in daemon_log)

    listed = {"copy": str(copy), "offset": at, "bytes": len(log) - at,
              "whole_records": len(keys) - 4, "damaged": True, "text": told}
    assert told + "\n" in run(env, tmp_path, "stats")
    assert json.loads(run(env, tmp_path, "--json", "stats"))["set_aside"] == [listed]
    for daemon in ("running", "stopped"):
        doctor = run(env, tmp_path, "doctor")
        assert f"\n  set aside     {told}\n" in doctor, (daemon, doctor)
        report = json.loads(run(env, tmp_path, "--json", "doctor"))
        assert report["set_aside"] == [listed], daemon
        run(env, tmp_path, "stop")

    # Once the copy is gone, nothing more is said.
    copy.unlink()
    assert "set aside" not in run(env, tmp_path, "doctor")
    assert "set_aside" not in json.loads(run(env, tmp_path, "--json", "doctor"))
    assert "set_aside" not in json.loads(run(env, tmp_path, "--json", "stats"))


@pytest.mark.parametrize("how", ["removed", "emptied", "cut to 10 bytes"])
def test_a_folded_store_without_its_log_is_not_opened(store, tmp_path, how):
    data, env, serve = store
    serve("--retention", "2")
    for i in range(20):
        run(env, tmp_path, "put", "k", f"v{i}")
    run(env, tmp_path, "put", "late", "acknowledged")
    run(env, tmp_path, "stop")
    assert (data / "lorimet.snapshot").exists()
    log_path = data / "lorimet.wal"
    log = log_path.read_bytes()
    if how == "removed":
        log_path.unlink()
        what = "the log is missing"
    elif how == "emptied":
        log_path.write_bytes(b"")
        what = "the log is empty"
    else:
        log_path.write_bytes(log[:10])
        what = "the log ends 10 byte(s) into its 16-byte header"
    kept = {p.name: p.read_bytes() for p in data.iterdir()
            if p.name in ("lorimet.wal", "lorimet.snapshot", "lorimet.graph")}

    code, out, err = lorimet("get", "late", env=env, cwd=tmp_path)
    assert (code, out) == (1, ""), err
    assert (f"cannot replay {log_path}: {what}, and the snapshot continues generation 0; a fold "
            f"always leaves a whole log, so the changes made since the last fold are gone with "
            f"it") in err, err
    assert {p.name: p.read_bytes() for p in data.iterdir() if p.name in kept} == kept
    assert log_path.exists() == (how != "removed")
    assert not list(data.glob("lorimet.wal.cut-*"))

    # The log put back, everything is there.
    log_path.write_bytes(log)
    assert run(env, tmp_path, "get", "late") == "acknowledged\n"
    assert run(env, tmp_path, "get", "k") == "v19\n"
