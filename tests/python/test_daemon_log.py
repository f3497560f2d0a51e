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
    earlier = []
    for start in range(2):
        code, _, err = lorimet("put", "k", f"v{start}", env=env, cwd=tmp_path)
        assert code == 0, err
        now = lines(data)
        assert now[:len(earlier)] == earlier, "a start adds to the log, and what was there stays"
        first, second = now[len(earlier):][:2]
        assert first.startswith("lorimet: starting the daemon: "), first
        assert first.endswith(f" serve --data-dir {data} --port 0 --idle-timeout 600"), first
        # The later start also tells what it read back.
        assert second == f"lorimet: data directory {data}" + (
            "" if start == 0 else "; recovered 0 change(s) from the snapshot and 1 from the log")
        code, out, err = lorimet("stop", env=env, cwd=tmp_path)
        assert (code, err) == (0, ""), err
        assert out.startswith("stopped the daemon"), out
        earlier = lines(data)
        assert earlier[-1] == "lorimet: daemon stopped (Asked)"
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


CAP = 1 << 20


@pytest.mark.parametrize("earlier, moved_aside", [
    (["an earlier start said this"] * 3, False),
    ([f"an earlier start said {i:07}" for i in range(CAP // 30 + 1)], True),
], ids=["below-the-cap", "at-the-cap"])
def test_a_failed_start_shows_its_own_lines_and_the_log_keeps_one_older_file(
        fresh, tmp_path, earlier, moved_aside):
    data, env = fresh
    data.mkdir(parents=True, mode=0o700)
    log, older = data / "lorimet-daemon.log", data / "lorimet-daemon.log.1"
    log.write_text("".join(line + "\n" for line in earlier))
    older.write_text("the oldest start\n")
    assert (log.stat().st_size >= CAP) == moved_aside
    env["LORIMET_LAUNCH"] = json.dumps(["sh", "-c", "echo it stopped: $0 >&2; exit 1"])
    started = (f"lorimet: starting the daemon: sh -c echo it stopped: $0 >&2; exit 1 serve "
               f"--data-dir {data} --port 0 --idle-timeout 600")
    for attempt in range(1, 3):
        code, out, err = lorimet("get", "k", env=env, cwd=tmp_path)
        assert (code, out) == (1, "")
        assert (f"  Its own output is in {log}, which ends:\n      {started}\n      it stopped: "
                "serve\n  What to do: ") in err, err
        kept = [] if moved_aside else earlier
        assert lines(data) == kept + [started, "it stopped: serve"] * attempt
    assert older.read_text() == ("".join(line + "\n" for line in earlier) if moved_aside
                                 else "the oldest start\n")
