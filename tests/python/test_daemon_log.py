"""The daemon's log, `lorimet-daemon.log` in the data directory, from the very first start in a
directory that does not exist yet: what it starts and ends with, and what a failed first
start shows of it."""
import json
import subprocess

import pytest

from daemon_helpers import LORIMET, clean_env, lorimet


@pytest.fixture
def fresh(tmp_path):
    """A data directory that does not exist yet (nor its parent); its daemon is stopped after."""
    data = tmp_path / "not" / "yet" / "data"
    env = clean_env(HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "xdg"),
                    LORIMET_DATA_DIR=str(data))
    yield data, env
    subprocess.run([LORIMET, "stop"], env=env, cwd=tmp_path, capture_output=True, timeout=60)


def lines(data):
    return (data / "lorimet-daemon.log").read_text().splitlines()


def test_the_first_start_keeps_its_log_and_every_later_one_too(fresh, tmp_path):
    data, env = fresh
    for start in range(2):
        code, _, err = lorimet("put", "k", f"v{start}", env=env, cwd=tmp_path)
        assert code == 0, err
        first, second = lines(data)[:2]
        assert first.startswith("lorimet: starting the daemon: "), first
        assert first.endswith(f" serve --data-dir {data} --port 0 --idle-timeout 600"), first
        # The later start also tells what it read back.
        assert second == f"lorimet: data directory {data}" + (
            "" if start == 0 else "; recovered 0 change(s) from the snapshot and 1 from the log")
        code, out, err = lorimet("stop", env=env, cwd=tmp_path)
        assert (code, err) == (0, ""), err
        assert out.startswith("stopped the daemon"), out
        assert lines(data)[-1] == "lorimet: daemon stopped (Asked)"
    # The directory has the store's mode, whoever made it.
    assert data.stat().st_mode & 0o777 == 0o700


def test_a_first_start_that_fails_at_once_shows_its_log(fresh, tmp_path):
    data, env = fresh
    env["LORIMET_LAUNCH"] = json.dumps(["false"])
    code, out, err = lorimet("get", "k", env=env, cwd=tmp_path)
    assert (code, out) == (1, "")
    started = f"lorimet: starting the daemon: false serve --data-dir {data} --port 0 --idle-timeout 600"
    assert "(its process exited with code 1 before serving)" in err, err
    assert (f"  Its own output is in {data / 'lorimet-daemon.log'}, which ends:\n"
            f"      {started}\n  What to do: ") in err, err
    assert lines(data) == [started]
