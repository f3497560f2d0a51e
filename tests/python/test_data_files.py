"""What stands under the name of a file of the data directory, through a daemon a command starts:
a fifo, a socket, a directory or a link to a fifo where the store reads or writes a file stops
the daemon's open naming that file, and the command says so with the daemon's own words and
leaves no daemon behind; where a temporary file, the sidecar or the daemon's log would be, the
daemon starts and serves, and what stood there is kept. A daemon that meets such a file while it
serves stops on SIGTERM."""
import os
import shutil
import signal
import stat
import subprocess

import pytest

from daemon_helpers import LORIMET, clean_env, endpoint, lorimet, wait_for

STARTING = "lorimet: starting the Lorimet daemon and reading the store\n"


def _directory(path, beside):
    path.mkdir()
    (path / "inside").write_text("keep me")


def _link_to_a_fifo(path, beside):
    os.mkfifo(beside)
    path.symlink_to(beside)


KINDS = {
    "a fifo": lambda path, beside: os.mkfifo(path),
    "a socket": lambda path, beside: os.mknod(path, stat.S_IFSOCK | 0o600),
    "a directory": _directory,
    "a link to a fifo": _link_to_a_fifo,
}

# Files the store reads or keeps: the open is refused naming them. (A record an owner that died
# left under the endpoint's name is removed, so only a directory stands in the way there.)
REFUSED = [(name, kind) for name in ("lorimet.wal", "lorimet.snapshot", "lorimet.graph", "lorimet.lock")
           for kind in KINDS] + [("lorimet.endpoint", "a directory")]
# Names where what stands is set aside (a temporary file's, the sidecar's), removed (a link at a
# temporary name, anything but a directory at the endpoint's) or left alone (the daemon log's,
# which only a start reads): the daemon serves all the same.
SERVED = [(name, kind) for name in ("lorimet.wal.tmp", "lorimet.snapshot.tmp", "lorimet.endpoint.tmp",
                                    "lorimet-sidecar.json", "lorimet-sidecar.json.tmp", "lorimet-daemon.log")
          for kind in KINDS] + [("lorimet.endpoint", kind) for kind in KINDS if kind != "a directory"]


def kind_of(path):
    mode = os.lstat(path).st_mode
    for test, name in ((stat.S_ISFIFO, "a fifo"), (stat.S_ISSOCK, "a socket"),
                       (stat.S_ISDIR, "a directory"), (stat.S_ISLNK, "a link to a fifo")):
        if test(mode):
            return name
    return "a file"


def daemons_for(data):
    """The processes whose arguments name `data` as their data directory."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if b"--data-dir" in words and str(data).encode() in words:
            found.append(int(pid))
    return found


@pytest.fixture(scope="module")
def folded(tmp_path_factory):
    """A data directory a daemon folded into: a snapshot, a graph whose nodes it names, a log."""
    root = tmp_path_factory.mktemp("folded")
    data = root / "data"
    env = clean_env(HOME=str(root), XDG_DATA_HOME=str(root / "xdg"), LORIMET_DATA_DIR=str(data))
    proc = subprocess.Popen([LORIMET, "serve", "--data-dir", str(data), "--retention", "2",
                             "--idle-timeout", "0"], env=env, cwd=root,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: (endpoint(data) or {}).get("port"), "the daemon's port")
        for i in range(8):
            assert lorimet("put", "k", str(i), env=env, cwd=root)[0] == 0
        assert lorimet("stop", env=env, cwd=root)[0] == 0
        assert proc.wait(timeout=60) == 0
    finally:
        proc.kill()
        proc.wait()
    for name in ("lorimet.wal", "lorimet.snapshot", "lorimet.graph"):
        assert (data / name).is_file(), name
    (data / "lorimet-daemon.log").unlink(missing_ok=True)
    return data


@pytest.fixture
def user(tmp_path, folded):
    data = tmp_path / "data"
    shutil.copytree(folded, data)
    env = clean_env(HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "xdg"),
                    LORIMET_DATA_DIR=str(data))
    yield data, env
    subprocess.run([LORIMET, "stop"], env=env, cwd=tmp_path, capture_output=True, timeout=60)
    for pid in daemons_for(data):
        os.kill(pid, signal.SIGKILL)


def put_in_place(data, tmp_path, name, kind):
    """`kind` under `name` in `data`, in place of what was there: its path."""
    path = data / name
    path.unlink(missing_ok=True)
    KINDS[kind](path, tmp_path / "fifo")
    return path


@pytest.mark.parametrize("name,kind", REFUSED)
def test_what_is_no_file_stops_the_open_naming_it(user, tmp_path, name, kind):
    data, env = user
    path = put_in_place(data, tmp_path, name, kind)
    # Every wait has its deadline: a daemon stalled on the fifo would end the command's.
    code, out, err = lorimet("get", "k", env=env, cwd=tmp_path)
    why = "Is a directory (os error 21)" if kind == "a directory" else "not a regular file"
    assert (code, out) == (1, ""), err
    assert "its process exited with code 1 before serving" in err, err
    assert f"{path}: {why}" in err, err
    assert "allow longer" not in err, err
    assert daemons_for(data) == []
    assert kind_of(path) == kind
    if kind == "a directory":
        assert (path / "inside").read_text() == "keep me"


@pytest.mark.parametrize("name,kind", SERVED)
def test_what_is_no_file_elsewhere_is_kept_and_the_daemon_serves(user, tmp_path, name, kind):
    data, env = user
    path = put_in_place(data, tmp_path, name, kind)
    assert lorimet("get", "k", env=env, cwd=tmp_path) == (0, "7\n", STARTING)
    assert lorimet("put", "k", "8", env=env, cwd=tmp_path)[0] == 0
    aside = data / f"{name}.unreadable"
    if name == "lorimet-daemon.log":
        assert kind_of(path) == kind  # only a start looks at it, and writes nowhere else
    elif name == "lorimet.endpoint" or (kind == "a link to a fifo" and name != "lorimet-sidecar.json"):
        assert not os.path.lexists(aside)  # removed, and a link not followed
        if kind == "a link to a fifo":
            assert kind_of(tmp_path / "fifo") == "a fifo"
    else:
        assert kind_of(aside) == kind
        if kind == "a directory":
            assert (aside / "inside").read_text() == "keep me"
    assert lorimet("stop", env=env, cwd=tmp_path)[0] == 0
    assert lorimet("get", "k", env=env, cwd=tmp_path) == (0, "8\n", STARTING)


def serve(data, env, cwd, log):
    return subprocess.Popen([LORIMET, "serve", "--data-dir", str(data), "--idle-timeout", "0"],
                            env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=log)


@pytest.mark.parametrize("when", ["a fifo sidecar at the start", "a fifo endpoint while serving"])
def test_a_daemon_that_meets_a_fifo_stops_on_sigterm(user, tmp_path, when):
    data, env = user
    if when == "a fifo sidecar at the start":
        os.mkfifo(data / "lorimet-sidecar.json")
    with open(tmp_path / "serve.err", "wb") as log:
        proc = serve(data, env, tmp_path, log)
    try:
        wait_for(lambda: (endpoint(data) or {}).get("port"), "the daemon's port")
        if when == "a fifo endpoint while serving":
            (data / "lorimet.endpoint").unlink()
            os.mkfifo(data / "lorimet.endpoint")
        assert lorimet("get", "k", env=env, cwd=tmp_path)[:2] == (0, "7\n")
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 0
    finally:
        proc.kill()
        proc.wait()
    err = (tmp_path / "serve.err").read_text()
    assert err.endswith("lorimet: daemon stopped (Asked)\n"), err
    if when == "a fifo sidecar at the start":
        assert (f"lorimet: {data}/lorimet-sidecar.json could not be read (not a regular file) and "
                f"was set aside as {data}/lorimet-sidecar.json.unreadable") in err, err
        assert kind_of(data / "lorimet-sidecar.json.unreadable") == "a fifo"
    assert daemons_for(data) == []
