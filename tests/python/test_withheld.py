"""Credentials never reach autopilot's records or a writer's name, through the installed `lorimet`
and a real daemon: a risky command that carries a credential is forked, noted, journalled,
shown and settled with the credential withheld, and its lesson is kept; a client that names
itself with a credential is recorded as "unnamed client". Neither reaches a file of the data
directory (the log, the sidecar, the daemon's log), the event stream, `autopilot status --json`
or the Brain's summary."""
import http.client
import json
import re
import subprocess

import pytest

from daemon_helpers import LORIMET, clean_env, endpoint, lorimet, wait_for
from test_autopilot_hook import project  # noqa: F401 (a fixture)
from test_autopilot_hook import bash, ended, lessons, on_branch
from test_mcp_proxy import Client
from test_watch import McpClient

MARKER = "[withheld: looked like a credential]"

# One row per credential shape: the text that carries it (a client names itself with it
# whole), the secret part that must never be recorded, and a risky command that carries it.
SHAPES = [
    ("AWS key id", "AWS_ACCESS_KEY_ID=AKIAQ7W2E9R4T1Y6U3I8", "AKIAQ7W2E9R4T1Y6U3I8",
     "{} git reset --hard"),
    # (An END line names the key's kind too, and is no secret: the part looked for stops short.)
    ("PEM header", "-----BEGIN RSA PRIVATE KEY-----", "-----BEGIN RSA PRIV",
     "printf '%s' '{}' > deploy.pem && rm -rf build"),
    ("GitHub token", "ghp_aB3cD4eF5gH6iJ7kL8mN9oP0qR1sT2uVwXyZ",
     "aB3cD4eF5gH6iJ7kL8mN9oP0qR1sT2uVwXyZ", "git push --force origin main # {}"),
    ("DB password assignment", "DB_PASSWORD=Xy7kQ2mN9pR4sT1vW8zB", "Xy7kQ2mN9pR4sT1vW8zB",
     "{} psql -c 'drop table orders'"),
    ("JWT", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZG1pbiJ9.c2lnbmF0dXJlLXZhbHVl",
     "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZG1pbiJ9",
     "curl -H 'Cookie: s={}' https://x && rm -rf build"),
    ("Bearer header", "Authorization: Bearer Zq8wX3vB6nM1kL4jH7gF", "Zq8wX3vB6nM1kL4jH7gF",
     "curl -H '{}' https://api.example.com && npm install left-pad"),
    ("URL password", "postgres://admin:S3cr3tPa55@db.internal/app", "S3cr3tPa55",
     "psql {} -c 'delete from orders'"),
    # Shapes a command spells that a stored value's rules let through.
    ("PEM body", "-----BEGIN OPENSSH PRIVATE KEY-----\nMIIEowIBAAKCAQEAv3Kx9Lq2Wm8Tz\n"
     "-----END OPENSSH PRIVATE KEY-----", "MIIEowIBAAKCAQEAv3Kx9Lq2Wm8Tz",
     "printf '%s' '{}' > deploy.pem && rm -rf build"),
    ("Bearer and 48 hex", "Authorization: Bearer " + "0123456789abcdef" * 3,
     "0123456789abcdef" * 3, "curl -H '{}' https://api.example.com && rm -rf build"),
    ("PASSWORD= of 14 characters", "PASSWORD=hK4wP9sQ2xR7mZ", "hK4wP9sQ2xR7mZ",
     "{} psql -c 'drop table orders'"),
    ("PGPASSWORD", "PGPASSWORD=Tq5vL8nW3jY6", "Tq5vL8nW3jY6", "{} psql -c 'drop table orders'"),
    ("mysql -p", "mysql -u root -pMq7rT2vX9k", "Mq7rT2vX9k", "{} -e 'drop table orders'"),
    ("docker login --password", "docker login --password Wd4kP7sN2qZ9 registry.example.com",
     "Wd4kP7sN2qZ9", "{} && git reset --hard"),
    ("docker login --password=", "docker login --password=Hf6tB3mR8cX1 registry.example.com",
     "Hf6tB3mR8cX1", "{} && git reset --hard"),
    ("key split by backslash-newline", "AWS_ACCESS_KEY_ID=AKIAZ3X8C5V1\\\nB7N4M2L6",
     "AKIAZ3X8C5V1B7N4M2L6", "{} git reset --hard"),
    ("URL-encoded database URL",
     "DATABASE_URL=postgres%3A%2F%2Fadmin%3AVb8nQ4wK2z%40db.internal%2Fshop", "Vb8nQ4wK2z",
     "{} psql -c 'drop table orders'"),
    # A URL's password made of one kind of character, which the rules let through too.
    ("URL password of letters", "postgres://app:correcthorsebatterystaple@db",
     "correcthorsebatterystaple", "psql {} -c 'drop table orders'"),
    ("URL password of digits", "https://deploy:918273645546@ci.example.com", "918273645546",
     "curl -X POST {}/job && rm -rf build"),
    ("URL password without a user", "redis://:SUPERSECRETPASSWORD@cache",
     "SUPERSECRETPASSWORD", "redis-cli -u {} flushall && rm -rf build"),
    ("curl -u", "curl -u deploy:Wq4rT8yU2i https://ci.example.com", "deploy:Wq4rT8yU2i",
     "{} && rm -rf build"),
    ("curl --user", "curl --user deploy:Ek5tY9uI3o https://ci.example.com", "deploy:Ek5tY9uI3o",
     "{} && rm -rf build"),
    ("Authorization: token", "Authorization: token f0e1d2c3b4a5968778695a4b3c2d1e0f01234567",
     "f0e1d2c3b4a5968778695a4b3c2d1e0f01234567",
     "curl -H '{}' https://api.example.com && rm -rf build"),
    (".netrc password", "machine db login app password Zx7cV2bN4mQ", "Zx7cV2bN4mQ",
     "echo '{}' >> ~/.netrc && rm -rf build"),
    ("sshpass -p", "sshpass -p Rt6yU1iO9pA ssh deploy@host", "Rt6yU1iO9pA", "{} && rm -rf build"),
    ("docker login -p", "docker login -u bob -p Dk3fG7hJ1kL registry.example.com", "Dk3fG7hJ1kL",
     "{} && git reset --hard"),
    ("openssl -passin", "openssl rsa -in k.pem -passin pass:Os5sL8pA2sS -out plain.pem",
     "Os5sL8pA2sS", "{} && rm -rf build"),
    ("openssl -passout", "openssl genrsa -aes256 -passout pass:Ou7tP4aS9sW -out k.pem",
     "Ou7tP4aS9sW", "{} && rm -rf build"),
    ("Hugging Face token", "hf_Qw3eR5tY7uI9oP1aS3dF5gH7jK9lZ2xC4v", "Qw3eR5tY7uI9oP1aS3dF5gH7jK9lZ2xC4v",
     "git push --force origin main # {}"),
    ("SendGrid key", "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",
     "Mn4bV6cX8zL0kJ2hG4fD6s.Pq1wE3rT5yU7iO9pA1sD3fG5hJ7kL9zX1cV3bN5mQ7w",
     "git push --force origin main # {}"),
    ("Azure AccountKey",
     "AccountKey=Zx9+Qw3/Er5=Ty7+Ui1/Op3=As5+Df7/Gh9==;AccountName=shop;EndpointSuffix=core.windows.net",
     "Zx9+Qw3/Er5=Ty7+Ui1/Op3=As5+Df7/Gh9==", "AZ='{}' az storage blob list && rm -rf build"),
    # One shape of each class of credential a command spells: a URL's user part whatever it
    # holds, names that mark a secret, the password options of tools, tokens by their look.
    ("URL password with / and +", "postgres://app:q9Zk/3Lm+Xp7Rw==@db", "q9Zk/3Lm+Xp7Rw==",
     "psql {} -c 'drop table orders'"),
    ("token as a URL's user", "https://0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c@github.com/o/r",
     "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c", "git push --force {} main"),
    ("hex key under a key's name", "DD_API_KEY=8f14e45fceea167a5a36dedd4bea2543",
     "8f14e45fceea167a5a36dedd4bea2543", "{} git reset --hard"),
    ("X-API-Key header", "X-API-Key: 9e107d9d372bb6826bd81d3542a419d6",
     "9e107d9d372bb6826bd81d3542a419d6", "curl -H '{}' https://api.example.com && rm -rf build"),
    ("aws configure set", "aws configure set aws_secret_access_key Wq4rT8yU2iOp6aS1dF5g",
     "Wq4rT8yU2iOp6aS1dF5g", "{} && rm -rf build"),
    ("redis-cli -a", "redis-cli -h cache -a Rc7vB2nM5kQ9 ping", "Rc7vB2nM5kQ9",
     "{} && rm -rf build"),
    ("smbclient user%password", "smbclient //fs/share -U 'bob%Sm4bP9wQ2zX'", "Sm4bP9wQ2zX",
     "{} && rm -rf build"),
    ("password piped to sudo -S", "echo Su5dP8wQ1zX | sudo -S true", "Su5dP8wQ1zX",
     "{} && rm -rf build"),
    ("Vault token", "hvs.CAESIJ9mXyZq1Bc2De3Fg4Hi5Jk6Lm7No8Pq9Rs0Tu",
     "CAESIJ9mXyZq1Bc2De3Fg4Hi5Jk6Lm7No8Pq9Rs0Tu", "git push --force origin main # {}"),
    ("Slack webhook", "https://hooks.slack.com/services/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",
     "aBcD3fGh1JkLmN0pQrStUvWx", "{} && rm -rf build"),
    (".netrc in one printf", "printf 'machine h\\nlogin bob\\npassword Nr7cV2bN4mQx\\n'",
     "Nr7cV2bN4mQx", "{} >> ~/.netrc && rm -rf build"),
    # Judged by context and shape, whatever the tool is called: a name and its value after
    # blanks, beside it or as two attributes; a user and a password given together; a secret
    # fed to a command that creates one; a password given by position; a base64 key cut by
    # slashes.
    ("name then value after a blank", "pdftk in.pdf input_pw Pd7fK2qW9xZm output out.pdf",
     "Pd7fK2qW9xZm", "{} && rm -rf build"),
    ("ENV NAME V", "ENV SMTP_PASSWORD Sm7tP2wQ9xZk", "Sm7tP2wQ9xZk",
     "echo '{}' >> Dockerfile && rm -rf build"),
    ("two quoted arguments", "SetEnvironmentVariable('API_TOKEN', 'Se7vT2kQ9xZw', 'User')",
     "Se7vT2kQ9xZw", "{} && rm -rf build"),
    ("name and value attributes", '<add key="SmtpPassword" value="Ad5dK8wQ2zXv"/>', "Ad5dK8wQ2zXv",
     "echo '{}' >> web.config && rm -rf build"),
    ("a user and a password option", "racadm -r 10.0.0.5 -u root -p Rc4dM8wQ2zXv getsysinfo",
     "Rc4dM8wQ2zXv", "{} && rm -rf build"),
    ("user%password of any tool", "samba-tool user list -U 'adm%Sb7tL2wQ9xZk'",
     "Sb7tL2wQ9xZk", "{} && rm -rf build"),
    ("a password echoed into a secret", "echo -n Ds6eC9wQ2zXv | docker secret create db_pw -",
     "Ds6eC9wQ2zXv", "{} && rm -rf build"),
    ("a password by position", "net user deploy Nu3sR8wQ2zXv /add", "Nu3sR8wQ2zXv",
     "{} && rm -rf build"),
    ("alias set NAME URL ACCESS SECRET",
     "mc alias set s3 https://minio.example:9000 Q3VRTY5XZ8WK1PLM2N4B Mc8aS2wQ9xZkLp4Tr7Yu",
     "Mc8aS2wQ9xZkLp4Tr7Yu", "{} && rm -rf build"),
    ("a base64 key cut by slashes", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYzK9q2Wv8rTl",
     "wJalrXUtnFEMI/K7MDENG/bPxRfiCYzK9q2Wv8rTl", "git push --force origin main # {}"),
]


def leaks(text):
    """The shapes whose secret, or any ten characters of it, stand in `text`."""
    return [shape for shape, _, secret, _ in SHAPES
            if any(secret[i:i + 10] in text for i in range(len(secret) - 9))]


@pytest.fixture
def watched(project, tmp_path):
    """The autopilot hook tests' repository `shop` with its agent `claude-code`, and the event
    stream of its daemon written to a file by `lorimet watch`, which is stopped afterwards."""
    repo, data, env, agent = project
    events = tmp_path / "events.jsonl"
    with open(events, "wb") as out:
        watch = subprocess.Popen([LORIMET, "watch", "--json"], env=env, cwd=repo, stdout=out,
                                 stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: '"kind":"hello"' in events.read_text(), "the watcher's hello")
        yield repo, data, env, agent, events
    finally:
        watch.terminate()
        watch.wait(timeout=30)


def shown(repo, data, env):
    """What a person is shown now: `autopilot status --json` and the Brain's summary."""
    status, out, err = lorimet("--json", "autopilot", "status", env=env, cwd=repo)
    assert status == 0, err
    record = endpoint(data)
    conn = http.client.HTTPConnection("127.0.0.1", record["port"], timeout=30)
    conn.request("GET", "/brain/summary?ns=shop",
                 headers={"Authorization": f"Bearer {record['read_token']}"})
    answer = conn.getresponse()
    summary = answer.read().decode()
    conn.close()
    assert answer.status == 200, summary
    return out + summary


def stored(tmp_path, env, data):
    """Every file of the data directory once the daemon has stopped and saved what it kept."""
    assert lorimet("stop", env=env, cwd=tmp_path)[0] == 0
    files = [p for p in data.iterdir() if p.is_file()]
    assert {"lorimet.wal", "lorimet-sidecar.json"} <= {p.name for p in files}
    return "".join(p.read_bytes().decode("utf-8", "replace") for p in files)


def test_a_risky_command_is_recorded_and_its_lesson_kept_without_the_secret(watched, tmp_path):
    repo, data, env, agent, events = watched
    seen = ""
    for n, (shape, text, _, command) in enumerate(SHAPES):
        bash(repo, env, command.format(text), f"t{n}")
        # The agent's next tool result carries the fork's note.
        told = agent.call("lorimet_get", key="seen")["structuredContent"]
        assert told["current_branch"] == "autopilot/main/1", shape
        seen += json.dumps(told) + shown(repo, data, env)
        # The step failed, and its last line of output quotes the credential too (the end of
        # it, when it spans lines).
        ended(repo, env, f"t{n}", stdout=f"fatal: {text} was refused\nexit: 1")
        assert on_branch(agent) == "main", shape
    kept = lessons(env, repo)
    assert len(kept) == len(SHAPES)
    for lesson in kept:
        assert lesson.startswith("autopilot: `") and ", exit 1: " in lesson, lesson
        assert MARKER in lesson.split("`")[1], lesson
    # A one-line credential is quoted in the output line too, and withheld there.
    quoted = [lesson for lesson in kept if ", exit 1: fatal: " in lesson]
    assert len(quoted) == sum("\n" not in text for _, text, _, _ in SHAPES)
    for lesson in quoted:
        assert MARKER in lesson.split(", exit 1: ")[1], lesson
    seen += shown(repo, data, env)
    assert seen.count("memory forked to `autopilot/main/1` before `") >= 2 * len(SHAPES)
    assert MARKER in seen
    wait_for(lambda: events.read_text().count('"operation":"lesson"') == len(SHAPES),
             "every lesson's event")
    streamed = events.read_text()
    assert streamed.count(MARKER) >= len(SHAPES)
    on_disk = stored(tmp_path, env, data)
    assert MARKER in on_disk
    found = [leaks(text) for text in (seen, streamed, on_disk, json.dumps(kept))]
    assert found == [[], [], [], []]


def test_a_lesson_clipped_where_the_marker_stands_is_written(watched, tmp_path):
    """A lesson quotes the step's command as it was recorded, clipped to its first characters; where
    the cut falls inside the marker or just after it (`...password = [withheld: looked li…`), the
    lesson is still written: what autopilot writes from a record it withheld is never refused."""
    repo, data, env, agent, events = watched
    secret = "Kq7vT2mX9pL4wR8z"
    commands = ["printf '[pypi]\\nusername = bot\\npassword = {}' > ~/.pypirc",
                "mount -t cifs //fs/s /mnt -o user=bob,pass={}",
                "smbcacls //fs01/share a.txt -U 'SHOP\\admin%{}'"]
    steps = 0
    for command in commands:
        head = command.split("{}")[0]
        # The clip keeps 79 characters and an ellipsis: the cut falls 3 and 20 characters into
        # the marker, and just after it.
        for into in (3, 20, len(MARKER)):
            pad = 79 - into - len(head) - len("cd  && ")
            text = f"cd {'d' * pad} && {command.format(secret)} && rm -rf build"
            bash(repo, env, text, f"c{steps}")
            ended(repo, env, f"c{steps}", stdout="exit: 1")
            steps += 1
            assert on_branch(agent) == "main", text
    kept = lessons(env, repo)
    assert len(kept) == steps, kept
    assert all("\u2026` (rule: " in lesson and secret not in lesson for lesson in kept), kept
    assert sum(MARKER[:3] + "\u2026" in lesson for lesson in kept) == len(commands), kept
    assert "could not be written" not in shown(repo, data, env)


def report(data, client):
    """Tells the daemon's /report, as a proxy does, that `client` checked one fact."""
    record = endpoint(data)
    conn = http.client.HTTPConnection("127.0.0.1", record["port"], timeout=30)
    body = {"client": client, "namespace": "shop", "facts": [["shop:fact:tls", "fresh"]]}
    conn.request("POST", "/report", body=json.dumps(body),
                 headers={"Authorization": f"Bearer {record['token']}",
                          "Content-Type": "application/json"})
    answer = conn.getresponse()
    assert (answer.status, json.loads(answer.read())) == (200, {"recorded": 1})
    conn.close()


def writers(env, repo, keys):
    by = []
    for key in keys:
        status, out, err = lorimet("--json", "get", key, env=env, cwd=repo)
        assert status == 0, err
        by.append(json.loads(out)["meta"]["lorimet.by"])
    return by


def test_a_client_named_like_a_credential_is_recorded_as_unnamed(watched, tmp_path):
    repo, data, env, _, events = watched
    # Each name four ways: through `lorimet mcp` (the proxy), and straight to the daemon as the
    # `clientInfo` name, as the name the identity capability gives and as a fact report's client.
    proxies, keys = [], []
    try:
        for n, (shape, text, _, _) in enumerate(SHAPES):
            proxy = Client(env, repo, command=("mcp",)).start(text)
            proxies.append(proxy)
            put = proxy.call("lorimet_put", key=f"p{n}", value="v")
            assert put["isError"] is False, (shape, put)
            for key, session in ((f"h{n}", McpClient(data, text)),
                                 (f"c{n}", McpClient(data, "pytest", {"experimental": {
                                     "lorimet/session": {"client": text}}}))):
                session.call("lorimet_put", {"key": key, "value": "v"})
                session.close()
            report(data, text)
            keys += [f"p{n}", f"h{n}", f"c{n}"]
        assert writers(env, repo, keys) == ["unnamed client"] * len(keys)
        seen = shown(repo, data, env)
        assert "unnamed client" in seen
    finally:
        for proxy in proxies:
            proxy.close()
    # Each session joins and puts; each report is one fact event.
    wanted = 2 * len(keys) + len(SHAPES)
    wait_for(lambda: events.read_text().count('"client":"unnamed client"') >= wanted,
             "the events of every unnamed client")
    streamed = events.read_text()
    on_disk = stored(tmp_path, env, data)
    assert "unnamed client" in on_disk
    assert (leaks(seen), leaks(streamed), leaks(on_disk)) == ([], [], [])


def test_a_put_refuses_what_a_record_withholds(tmp_path):
    """One recognizer serves every road: `lorimet put` refuses each shape above, naming its rule
    and never the secret, and stores it once the rule it names is allowed, as the refusal advises
    (one credential found under several names is one finding); a token known by its look alone
    (a bare base64 key) and a key block's first line with no key after it, which a record
    withholds, are what a write is not refused for: no evidence of a credential."""
    env = clean_env(HOME=str(tmp_path))
    by_look = {"a base64 key cut by slashes", "PEM header"}
    for name, text, secret, _ in SHAPES:
        allowed = []
        while True:
            options = ["--allow-secret", ",".join(allowed)] if allowed else []
            status, out, err = lorimet("--ephemeral", "put", *options, "--", "proj:note:k", text,
                                       env=env, cwd=tmp_path)
            if status == 0:
                break
            assert out == "" and secret not in err, (name, err)
            rule = re.search(r"\(rule `([a-z0-9-]+)`, line \d+, column \d+\), so nothing was stored", err)
            assert rule and not allowed, (name, err)
            allowed.append(rule.group(1))
        assert (allowed == []) == (name in by_look), (name, allowed)


def test_a_refused_command_line_does_not_print_a_key_back(tmp_path):
    # Without `--` the parser reads the key's first line as an option, and refuses it.
    key = ("-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEAv3Kx9Lq2Wm8Tz=\nb3BlbnNzaC1rZXktdjEAAAA\n"
           "-----END RSA PRIVATE KEY-----")
    env = clean_env(HOME=str(tmp_path), LORIMET_DATA_DIR=str(tmp_path / "data"))
    status, out, err = lorimet("put", "k", key, env=env, cwd=tmp_path)
    assert (status, out) == (1, "")
    assert err.startswith(f"error: unexpected argument '{MARKER}' found\n"), err
    assert [line for line in key.splitlines() if line in err] == []


def test_the_rule_a_refusal_names_stores_the_value_on_every_road(tmp_path):
    """A random value given to `password=` is found under two names (`assigned-secret` and
    `named-secret`): one credential, one finding, so either name lets it through, in
    `lorimet_put`'s allow_secret and in `lorimet plan --allow-secret ... check` as in `put`. A
    second credential elsewhere is still refused, naming its own rule where it stands."""
    env = clean_env(HOME=str(tmp_path), LORIMET_DATA_DIR=str(tmp_path / "data"))
    value = "password=Xk9fQ2mZ7pLw4RtB"
    # (Under words no other class reads, so the key is found under its own name alone.)
    second = value + "\nthe build uses: AKIAQ7W2E9R4T1Y6U3I8"
    plan = tmp_path / "plan.toml"
    status, _, err = lorimet("plan", "new", "--template", "bugfix", str(plan), env=env, cwd=tmp_path)
    assert status == 0, err
    template = plan.read_text()
    for rule in ("assigned-secret", "named-secret"):
        arguments = {"key": "proj:note:db", "value": value, "allow_secret": rule}
        status, _, err = lorimet("--ephemeral", "call", "lorimet_put", json.dumps(arguments), env=env, cwd=tmp_path)
        assert status == 0, (rule, err)
        plan.write_text(template + f"\n# {value}\n")
        status, _, err = lorimet("plan", "--allow-secret", rule, "check", str(plan), env=env, cwd=tmp_path)
        assert status == 0, (rule, err)
        arguments["value"] = second
        status, _, err = lorimet("--ephemeral", "call", "lorimet_put", json.dumps(arguments), env=env, cwd=tmp_path)
        assert status != 0 and "(rule `aws-access-key`, line 2, column 17)" in err, (rule, err)
        assert "AKIAQ7W2E9R4T1Y6U3I8" not in err and "Xk9fQ2mZ7pLw4RtB" not in err
