"""The Brain served by a real daemon: its documents without a token, the graph and the export
with the read token, and every Brain path refused while the machine policy switches the Brain
off."""
import base64
import hashlib
import http.client
import json
import re
import subprocess

import pytest

from daemon_helpers import LORIMET, clean_env, endpoint, lorimet, wait_for
from test_mcp_proxy import Client

PAGE_HEADERS = {
    "content-security-policy": "default-src 'none'; script-src 'self'; style-src 'self'; "
                               "connect-src 'self'; img-src 'self' data:; base-uri 'none'; "
                               "form-action 'none'; frame-ancestors 'none'",
    "x-content-type-options": "nosniff",
    "referrer-policy": "no-referrer",
    "cache-control": "no-store",
}


@pytest.fixture
def daemon(tmp_path):
    """Starts `lorimet serve` on a fresh data directory (with extra environment) and stops it."""
    started = []

    def start(**extra):
        data = tmp_path / "data"
        env = clean_env(HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "xdg"),
                        LORIMET_DATA_DIR=str(data), **extra)
        proc = subprocess.Popen([LORIMET, "serve", "--data-dir", str(data)], env=env,
                                cwd=tmp_path, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        started.append(proc)
        record = wait_for(lambda: (lambda e: e if e and e.get("port") else None)(endpoint(data)),
                          "the daemon's port")
        return record, env

    yield start
    for proc in started:
        proc.terminate()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def get(record, path, token=None, method="GET"):
    conn = http.client.HTTPConnection("127.0.0.1", record["port"], timeout=30)
    headers = {"Authorization": f"Bearer {token}"} if token else {}
    conn.request(method, path, headers=headers)
    answer = conn.getresponse()
    body = answer.read()
    conn.close()
    return answer.status, {k.lower(): v for k, v in answer.getheaders()}, body


def test_documents_and_the_graph(daemon, tmp_path):
    record, env = daemon()
    status, headers, body = get(record, "/brain?light")
    assert status == 200
    assert headers["content-type"] == "text/html; charset=utf-8"
    assert b'<script src="/brain/app.js"></script>' in body
    for name, value in PAGE_HEADERS.items():
        assert headers[name] == value
    assert get(record, "/brain/app.js", method="POST")[:1] == (405,)
    assert get(record, "/brain/summary")[0] == 401

    code, _, err = lorimet("put", "shop:fact:tls", "on", "--source", "src/tls.rs", env=env,
                           cwd=tmp_path)
    assert code == 0, err
    status, headers, body = get(record, "/brain/graph?ns=shop", record["read_token"])
    assert status == 200
    assert headers["content-type"] == "application/json"
    graph = json.loads(body)
    assert [n[0] for n in graph["nodes"]] == ["agent:lorimet-cli", "shop:fact:tls", "file:src/tls.rs"]
    assert graph["edges"] == [[0, 1, "wrote"], [2, 1, "source of"]]
    status, _, body = get(record, "/brain/graph?branch=nope&at=x", record["read_token"])
    assert (status, json.loads(body)) == (404, {"error": "there is no branch `nope`"})


def test_a_briefing_is_counted_on_the_project_it_was_given_on(daemon, tmp_path):
    """A session of project `home` asks for the briefing of `shop`: the summary of `shop`
    counts the briefing its list shows, and `home` counts none."""
    record, env = daemon()
    client = Client(env, tmp_path, command=("mcp", "--namespace", "home")).start("claude-code")
    try:
        assert client.call("lorimet_put", key="shop:decision:db", value="postgres")["isError"] is False
        assert client.call("lorimet_resume", namespace="shop")["isError"] is False
    finally:
        assert client.close() == 0
    summary = {}
    for ns in ("shop", "home"):
        status, _, body = get(record, f"/brain/summary?ns={ns}", record["read_token"])
        assert status == 200, body
        summary[ns] = json.loads(body)
    assert [b["to"] for b in summary["shop"]["briefings"]] == ["Claude Code"]
    assert summary["shop"]["headline"]["counts"]["briefings"] == 1
    assert (summary["home"]["briefings"], summary["home"]["headline"]["counts"]["briefings"]) == ([], 0)


def test_the_policy_switches_every_brain_path_off(daemon, tmp_path):
    policy = tmp_path / "policy.toml"
    policy.write_text("brain = false\n")
    record, _ = daemon(LORIMET_POLICY_FILE=str(policy))
    refusal = (f"The Brain is switched off by the machine policy at {policy}. Nothing on the "
               "command line, in the environment or in a project can turn it back on; an "
               "administrator would change that file.\n").encode()
    for path, token in [("/brain", None), ("/brain/app.js", None), ("/brain/graph", "read_token"),
                        ("/brain/nothing", "token"), ("/brain/app.js", "token")]:
        status, headers, body = get(record, path, record[token] if token else None)
        assert (status, body) == (403, refusal), path
        assert headers["content-type"] == "text/plain; charset=utf-8"
        for name, value in PAGE_HEADERS.items():
            assert headers[name] == value, (path, name)
    # The event stream is no Brain path: it still streams.
    conn = http.client.HTTPConnection("127.0.0.1", record["port"], timeout=30)
    conn.request("GET", "/events", headers={"Authorization": f"Bearer {record['read_token']}"})
    answer = conn.getresponse()
    assert answer.status == 200
    hello = json.loads(answer.readline())
    assert hello["kind"] == "hello"
    assert hello["port"] == record["port"]
    conn.close()


# Reads the export file named on the command line, runs its data script as a browser would
# (with a window object and nothing else) and prints what it set, as JSON.
READ_EXPORT = r"""
const fs = require("fs"), vm = require("vm");
const file = fs.readFileSync(process.argv[1], "utf8");
const found = /<script>(window\.LORIMET_EXPORT = [\s\S]*?)<\/script>/.exec(file);
const sandbox = {window: {}};
vm.runInNewContext(found[1], sandbox);
process.stdout.write(JSON.stringify(sandbox.window.LORIMET_EXPORT));
"""


def test_the_export_from_a_daemon(daemon, tmp_path):
    record, env = daemon()
    tricky = "</script><script>alert(1)</script> <!-- and </style> and <\\/ too"
    token = "ghp_" + "a" * 18 + "B" * 18
    # A URL's password of plain words is refused like any: stored only with its rule allowed.
    url = "https://bob:correcthorse@db.internal:5432/app"
    code, _, err = lorimet("put", "shop:note:db", url, env=env, cwd=tmp_path)
    assert code == 1 and "(rule `url-password`, line 1, column 13)" in err, err
    # A random-looking key with nothing around it is stored (no write is refused for a token by
    # its look alone), and withheld from the export like everything a record withholds.
    key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYzK9q2Wv8rTl"
    for args in (["shop:note:html", tricky],
                 ["shop:note:deploy", f"deploy with {token}", "--allow-secret", "github-token"],
                 ["shop:note:db", url, "--allow-secret", "url-password"],
                 ["shop:note:key", f"the key: {key}"],
                 ["shop:fact:tls", "on", "--source", "src/tls.rs"]):
        code, _, err = lorimet("put", *args, env=env, cwd=tmp_path)
        assert code == 0, err

    status, _, body = get(record, "/brain/export?ns=shop&preview=0", record["read_token"])
    assert status == 200
    preview = json.loads(body)
    assert preview["file"] == f"lorimet-brain-shop-main-seq{preview['seq']}.html"
    assert sorted(preview["withheld"], key=lambda w: w["where"]) == [
        {"where": "entry.shop:note:db.value", "rule": "url-password"},
        {"where": "entry.shop:note:deploy.value", "rule": "github-token"},
        {"where": "entry.shop:note:key.value", "rule": "random-token"},
    ]
    assert (preview["entries"], preview["at"]) == (5, None)

    status, headers, file = get(record, "/brain/export?ns=shop", record["read_token"])
    assert status == 200
    assert headers["content-type"] == "text/html; charset=utf-8"
    assert headers["content-disposition"] == "attachment"
    assert len(file) == preview["bytes"]
    for secret in (record["token"], record["read_token"], token, "correcthorse", key):
        assert secret.encode() not in file
    status, _, at_file = get(record, "/brain/export?ns=shop&at=1&preview=1", record["read_token"])
    assert json.loads(at_file)["file"] == "lorimet-brain-shop-main-seq1.html"

    # The data script runs and gives back every value as stored.
    path = tmp_path / preview["file"]
    path.write_bytes(file)
    out = subprocess.run(["node", "-e", READ_EXPORT, str(path)], capture_output=True, timeout=60,
                         check=True)
    data = json.loads(out.stdout)
    assert data["entries"]["shop:note:html"]["value"] == tricky
    for withheld in ("shop:note:deploy", "shop:note:db", "shop:note:key"):
        assert data["entries"][withheld]["value"] == "[withheld: looked like a credential]"
    assert data["graph"]["seq"] == data["seq"] == preview["seq"]
    assert data["withheld"] == 3

    # The file carries its own content policy, naming exactly its inline script and sheet.
    text = file.decode()
    policy = re.search(r'<meta http-equiv="content-security-policy" content="([^"]*)">', text)
    scripts = re.findall(r"<script>([\s\S]*?)</script>", text)
    sheets = re.findall(r"<style>([\s\S]*?)</style>", text)
    assert len(scripts) == 2 and len(sheets) == 1

    def source(t):
        return "'sha256-" + base64.b64encode(hashlib.sha256(t.encode()).digest()).decode() + "'"

    assert policy.group(1) == (
        f"default-src 'none'; script-src {source(scripts[0])} {source(scripts[1])}; "
        f"style-src {source(sheets[0])}; img-src data:; connect-src 'none'; base-uri 'none'; "
        "form-action 'none'")
