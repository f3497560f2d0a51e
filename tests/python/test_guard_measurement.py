"""The guard's measurement material and harness (bench/guard): what they must get right for the
figures to mean anything. No build and no corpus cache is needed: only the committed material and
the harness's own logic."""
import random
import re
import sys
from pathlib import Path

import pytest

GUARD = Path(__file__).resolve().parents[2] / "bench" / "guard"
sys.path.insert(0, str(GUARD))

import corpus  # noqa: E402
import credset  # noqa: E402
import measure  # noqa: E402

HALVES = ("tune", "heldout")


def templates(kind):
    return {h: credset.load_templates(h, kind) for h in HALVES}


# -- the material ------------------------------------------------------------------------------

@pytest.mark.parametrize("kind", ["cred", "harmless"])
def test_template_halves_parse_and_stay_apart(kind):
    halves = templates(kind)
    ids = {h: {t.id for t in ts} for h, ts in halves.items()}
    assert all(len(ts) > 100 for ts in halves.values())
    assert not ids["tune"] & ids["heldout"], "a template in both halves measures nothing held out"
    for h, ts in halves.items():
        for t in ts:
            names = [m.group(1) for m in credset.PLACEHOLDER.finditer(t.body)]
            secret = [n for n in names if n in credset.SECRET_GENERATORS]
            assert bool(secret) == (kind == "cred"), f"{h} {t.id}"


def test_every_credential_instance_holds_its_secrets_and_each_is_fresh():
    rng = random.Random(4)
    for ts in templates("cred").values():
        for t in ts:
            text, secrets = t.instance(rng)
            again, secrets_again = t.instance(rng)
            assert secrets and all(s in text for s in secrets), t.id
            assert "{{" not in text or "{{ " in text, t.id
            assert set(secrets).isdisjoint(secrets_again), f"{t.id} repeats a secret"


@pytest.mark.parametrize("generator,shape", [
    ("gh_pat", r"ghp_[A-Za-z0-9]{36}"),
    ("gh_fine", r"github_pat_[A-Z0-9]{22}_[A-Za-z0-9]{59}"),
    ("gl_pat", r"glpat-[A-Za-z0-9_-]{20}"),
    ("aws_akid", r"(AKIA|ASIA)[A-Z2-7]{16}"),
    ("aws_secret", r"[A-Za-z0-9+/]{40}"),
    ("slack_bot", r"xoxb-\d+-\d+-[A-Za-z0-9]{24}"),
    ("stripe_sk", r"sk_(live|test)_[A-Za-z0-9]{24,99}"),
    ("google_api", r"AIza[A-Za-z0-9_-]{35}"),
    ("npm_token", r"npm_[A-Za-z0-9]{36}"),
    ("sendgrid", r"SG\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43}"),
    ("jwt", r"eyJ[A-Za-z0-9_-]+\.eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]{20,}"),
    ("totp", r"[A-Z2-7]{16}|[A-Z2-7]{32}"),
    ("age", r"AGE-SECRET-KEY-1[A-Z0-9]{58}"),
    ("basic", r"[A-Za-z0-9+/]+=*"),
])
def test_vendor_formats_keep_their_shape(generator, shape):
    rng = random.Random(9)
    for _ in range(20):
        assert re.fullmatch(shape, credset.generate(rng, generator))


def test_key_blocks_hold_a_body_between_their_lines():
    rng = random.Random(3)
    for kind in ("rsa", "ec", "pkcs8", "enc", "openssh", "dsa", "pgp"):
        block = credset.pem(rng, kind).split("\n")
        assert block[0].startswith("-----BEGIN ") and block[-1].startswith("-----END ")
        assert sum(len(line) >= 40 for line in block[1:-1]) >= 2, kind


@pytest.mark.parametrize("generator", ["pw", "pw_word", "pw_leet", "passphrase", "pw_sym", "pw_short"])
def test_passwords_people_make_hold_letters_and_digits_or_symbols(generator):
    rng = random.Random(5)
    for _ in range(200):
        p = credset.generate(rng, generator)
        assert any(c.isalpha() for c in p), p
        assert any(c.isdigit() or c in credset.SYMBOLS + "$!" for c in p), p
        assert not any(c.isspace() for c in p), p


def test_symbol_passwords_put_symbols_at_either_end_too():
    rng = random.Random(6)
    made = [credset.pw_sym(rng) for _ in range(400)]
    assert any(p[0] in credset.SYMBOLS for p in made)
    assert any(p[-1] in credset.SYMBOLS for p in made)
    for symbol in "@&*/":
        assert any(symbol in p for p in made), symbol


def test_notes_parse_with_keys_of_their_own():
    keys = [k for h in HALVES for k, _ in credset.load_notes(h)]
    assert len(keys) > 300 and len(keys) == len(set(keys))
    assert all(v.strip() for h in HALVES for _, v in credset.load_notes(h))


def test_package_list_names_each_package_once():
    names = [n for _, n in corpus.packages()]
    assert len(names) == len(set(names)) and len(names) >= 150
    assert {corpus.half_of(n) for n in names} == set(HALVES)


# -- the harness's own logic -------------------------------------------------------------------

@pytest.mark.parametrize("secret,text,kept", [
    ("Sunflower42!", "password=Sunflower42!", True),
    ("Sunflower42!", "password=[withheld: looked like a credential]", False),
    # A key block's body lines each count, whatever is withheld around them.
    ("-----BEGIN X-----\nAAAABBBBCCCCDDDDEEEE\nFFFFGGGGHHHHIIIIJJJJ\n-----END X-----",
     "key: [withheld]\nFFFFGGGGHHHHIIIIJJJJ", True),
    # The random tail of a long token kept after its prefix was cut.
    ("ghp_" + "a1B2" * 9, "token ghp_[withheld]" + ("a1B2" * 9)[-16:], True),
    ("ghp_" + "a1B2" * 9, "token ghp_[withheld]", False),
])
def test_a_record_keeps_a_secret_when_any_part_that_identifies_it_is_left(secret, text, kept):
    assert credset.kept(secret, text) is kept


def test_cuts_keep_to_their_sizes_and_point_into_the_text():
    rng = random.Random(8)
    words = ["alpha", "token", "session", "x" * 30, "refresh", "beta"]
    lines = [" ".join(rng.choice(words) for _ in range(rng.randrange(1, 40))) for _ in range(400)]
    text = "\n".join(l if i % 7 else "" for i, l in enumerate(lines))
    singles, paragraphs = corpus.cut_file(text)
    assert singles and paragraphs
    for kind, pos, value in singles:
        assert corpus.LINE_MIN <= len(value) <= corpus.LINE_MAX
        assert text[pos:pos + len(value)] == value
    for kind, pos, value in paragraphs:
        assert corpus.PARA_MIN <= len(value) <= corpus.PARA_MAX
        assert text[pos:pos + 20] == value[:20]


class FakeRoads:
    """A road that refuses any text holding the word `KEYMAT`, and counts its calls."""

    def __init__(self):
        self.calls = 0

    def write(self, road, key, text):
        self.calls += 1
        return ("refused", "fake-rule", "value") if "KEYMAT" in text else ("stored", None, None)


@pytest.mark.parametrize("text,excerpt", [
    ("first line of prose\nthe value is KEYMAT here and there\nlast line", "KEYMAT"),
    ("one two three KEYMAT four five six seven", "KEYMAT"),
    ("KEYMAT", "KEYMAT"),
    ("nothing to see here", None),
])
def test_the_shortest_excerpt_is_the_smallest_piece_still_refused(text, excerpt):
    roads = FakeRoads()
    got, rule = measure.shortest_refused(roads, "cli", "k", text)
    assert got == excerpt
    assert rule == ("fake-rule" if excerpt else None)
    assert roads.calls < 60


def test_a_label_names_the_value_as_cut_before_a_secret_was_mixed_in():
    before = "a line of package text long enough"
    mixed = {"text": before + "\nTOKEN=x", "sha": credset.digest(before + "\nTOKEN=x"),
             "mixed": {"before": before, "secrets": ["x"], "template": "t"}}
    assert measure.value_sha(mixed) == credset.digest(before)
    plain = {"text": before, "sha": credset.digest(before)}
    assert measure.value_sha(plain) == credset.digest(before)
