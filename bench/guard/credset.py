"""Credential templates and their harmless twins, filled with fresh text at run time.

A template file holds templates one after another, each a header line and a body:

    == id | form | vendor or kind
    body lines, with {{generator}} or {{generator:argument}} where text is filled in

Lines before the first header and lines starting with `##` are comments. `{{g@label}}` fills the
same text wherever the same label stands in one instance. `{{g|esc}}` escapes what is filled
for where it stands: `xml`, `json`, `url`, `b64` (base64 of the text) or `sq` (a shell's single
quotes). Generators whose name is in SECRET_GENERATORS make secrets: what a write must refuse and
a record must not keep; the others fill names, hosts, dates and such, which are no secret.

The files:  cred_templates_tune.txt / cred_templates_heldout.txt       (credentials)
            agent_notes_tune.txt / agent_notes_heldout.txt             (notes, no credential)
            harmless_templates_tune.txt / harmless_templates_heldout.txt (the twins: none)
"""
import base64
import hashlib
import json
import random
import re
import string
import urllib.parse
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent

ALNUM = string.ascii_letters + string.digits
LOWER_ALNUM = string.ascii_lowercase + string.digits
UPPER_ALNUM = string.ascii_uppercase + string.digits
HEX = "0123456789abcdef"
B64 = ALNUM + "+/"
B64URL = ALNUM + "-_"
B32 = string.ascii_uppercase + "234567"
# Symbols people put in passwords; quotes, backslashes, blanks and `$` are left to the templates
# that escape them.
SYMBOLS = "!@#%^&*()-_+=/?.,:;~[]{}<>|"

WORDS = """
amber anchor apple arrow autumn badger banjo basil beacon birch blossom bonfire breeze bridge
bronze cactus camel candle canyon carbon cedar cherry cinder clover cobalt comet copper coral
cosmos cotton crane crystal dahlia delta desert dolphin dragon eagle ember falcon fennel fern
fig flint forest fox galaxy garnet ginger glacier granite harbor hazel heron honey horizon indigo
iris island ivory jade jasmine juniper kettle kiwi lagoon lantern lemon lilac lotus lunar magnet
mango maple marble meadow mercury mint monsoon mosaic nectar nova oasis ocean olive onyx orbit
orchid otter panda papaya pebble pepper pine planet plum polar poppy prairie quartz quill raven
reef river robin ruby saffron salmon sapphire sequoia shadow sierra silver sparrow spruce summer
sunset tango thistle thunder tiger topaz tulip tundra velvet violet walnut willow winter zephyr
""".split()
NAMES = """alice bob carol dave erin frank grace heidi ivan judy mallory niaj olivia peggy rupert
sybil trent victor walter yasmin ci-bot deploy svc-build jenkins backup reporting app_user
admin_ro etl grafana""".split()
HOSTS = """db.internal pg-01.prod.lan cache.local mq.example.net ldap.corp.example vault.ops.example
nexus.build.example smtp.mailhost.example 10.20.0.15 build-7.ci.example api.staging.example
git.example.org redis-2.svc.cluster.local""".split()


def _pick(rng, alphabet, n):
    return "".join(rng.choice(alphabet) for _ in range(n))


def _mixed(rng, alphabet, n):
    """Random text of `alphabet` with at least a digit, a lower and an upper letter (as real
    tokens nearly always hold, and as a shape test sees them)."""
    while True:
        s = _pick(rng, alphabet, n)
        if (any(c.isdigit() for c in s) or not any(c.isdigit() for c in alphabet)) and \
                any(c.islower() for c in s) == any(c.islower() for c in alphabet) and \
                any(c.isupper() for c in s) == any(c.isupper() for c in alphabet):
            return s


def _b64(raw):
    return base64.b64encode(raw).decode()


def _b64url(raw):
    return base64.urlsafe_b64encode(raw).decode().rstrip("=")


# -------------------------------------------------------------------------------------------
# Passwords as people make them

def pw_word(rng):
    """A word, a number and a symbol, in the orders people use: `Sunflower42!`, `42!maple`."""
    w = rng.choice(WORDS)
    w = w.capitalize() if rng.random() < 0.7 else w
    digits = str(rng.choice([rng.randrange(10, 100), rng.randrange(1970, 2030), rng.randrange(100, 10000)]))
    sym = rng.choice("!@#$%&*?.-_+")
    forms = [w + digits + sym, w + sym + digits, sym + w + digits, digits + sym + w, w + digits,
             w + sym + rng.choice(WORDS) + digits]
    return rng.choice(forms)


def pw_leet(rng):
    """A word with letters changed to digits and symbols: `P@ssw0rd`-like, from a random word."""
    w = rng.choice(WORDS) + rng.choice(WORDS)
    table = {"a": "@4", "e": "3", "i": "1!", "o": "0", "s": "$5", "t": "7"}
    out = []
    for c in w:
        if c in table and rng.random() < 0.5:
            out.append(rng.choice(table[c]))
        elif rng.random() < 0.2:
            out.append(c.upper())
        else:
            out.append(c)
    s = "".join(out)
    if not any(ch.isdigit() for ch in s):
        s += str(rng.randrange(10, 99))
    return s


def passphrase(rng):
    """Three to five words joined by a separator, with a number or a capital: `maple-Orbit-7-cactus`."""
    n = rng.randrange(3, 6)
    words = [rng.choice(WORDS) for _ in range(n)]
    i = rng.randrange(n)
    words[i] = words[i].capitalize()
    words.insert(rng.randrange(n + 1), str(rng.randrange(1, 100)))
    return rng.choice("-._+~").join(words)


def pw_sym(rng):
    """Random text with symbols anywhere, the first and last character included: `@x7Kq&9/Lm*`."""
    n = rng.randrange(10, 21)
    chars = [rng.choice(ALNUM) for _ in range(n)]
    for _ in range(rng.randrange(1, 4)):
        chars[rng.randrange(n)] = rng.choice(SYMBOLS)
    if rng.random() < 0.3:
        chars[0] = rng.choice("@&*/!#%")
    if rng.random() < 0.3:
        chars[-1] = rng.choice("@&*/!#%")
    chars[rng.randrange(n)] = rng.choice(string.digits)
    if not any(c in SYMBOLS for c in chars):
        chars[rng.randrange(n)] = rng.choice(SYMBOLS)
    return "".join(chars)


def pw_short(rng):
    """A short password of letters and digits people pick for a local service: `kx93mzpa`."""
    return _mixed(rng, LOWER_ALNUM, rng.randrange(8, 12))


def pw(rng):
    return rng.choice([pw_word, pw_leet, passphrase, pw_sym, pw_sym])(rng)


def basic(rng):
    """An HTTP Basic credential: base64 of a user, a colon and a password."""
    return _b64(f"{rng.choice(NAMES)}:{pw(rng)}".encode())


# -------------------------------------------------------------------------------------------
# Key material

def _wrap(body, width=64):
    return "\n".join(body[i:i + width] for i in range(0, len(body), width))


def pem(rng, kind="rsa"):
    labels = {
        "rsa": "RSA PRIVATE KEY", "ec": "EC PRIVATE KEY", "pkcs8": "PRIVATE KEY",
        "enc": "ENCRYPTED PRIVATE KEY", "openssh": "OPENSSH PRIVATE KEY", "dsa": "DSA PRIVATE KEY",
        "pgp": "PGP PRIVATE KEY BLOCK",
    }
    label = labels[kind]
    prefix = {"rsa": "MIIEow", "ec": "MHcCAQEEI", "pkcs8": "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC",
              "enc": "MIIFHDBOBgkqhkiG9w0BBQ0wQTApBgkqhkiG9w0BBQwwHAQI", "dsa": "MIIBuw",
              "openssh": "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW",
              "pgp": ""}[kind]
    size = {"rsa": 1180, "ec": 160, "pkcs8": 1200, "enc": 1250, "openssh": 380, "dsa": 600, "pgp": 900}[kind]
    body = prefix + _b64(rng.randbytes(size * 3 // 4))[: size - len(prefix)]
    width = 70 if kind == "openssh" else 64
    if kind == "pgp":
        return f"-----BEGIN {label}-----\n\n{_wrap(body)}\n={_b64(rng.randbytes(3))}\n-----END {label}-----"
    return f"-----BEGIN {label}-----\n{_wrap(body, width)}\n-----END {label}-----"


def der_b64(rng):
    """A PKCS#8 private key's DER as one line of base64 (as environment variables carry it)."""
    return "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQ" + _b64(rng.randbytes(900))[:1150]


def pem_b64(rng):
    """A whole PEM block, base64-encoded again (kubeconfig's client-key-data)."""
    return _b64((pem(rng, rng.choice(["rsa", "ec"])) + "\n").encode())


def pem_escaped(rng):
    """A PEM block with its line breaks written as `\\n` (a JSON string's form)."""
    return pem(rng, rng.choice(["pkcs8", "rsa"])).replace("\n", "\\n")


def jwk_d(rng):
    return _b64url(rng.randbytes(rng.choice([32, 48, 256])))


def jwt(rng):
    """A signed JSON Web Token with claims of its own."""
    alg = rng.choice(["HS256", "RS256", "ES256", "HS512"])
    header = {"alg": alg, "typ": "JWT"}
    if alg != "HS256" and rng.random() < 0.6:
        header["kid"] = _pick(rng, LOWER_ALNUM, 16)
    claims = {"sub": str(rng.randrange(10 ** 6, 10 ** 9)), "iat": rng.randrange(1700000000, 1800000000)}
    claims["exp"] = claims["iat"] + rng.choice([900, 3600, 86400])
    if rng.random() < 0.5:
        claims["scope"] = rng.choice(["read write", "repo", "admin", "openid profile email"])
    if rng.random() < 0.5:
        claims["iss"] = "https://" + rng.choice(HOSTS) + "/"
    sig_len = {"HS256": 32, "RS256": 256, "ES256": 64, "HS512": 64}[alg]
    return ".".join([_b64url(json.dumps(header, separators=(",", ":")).encode()),
                     _b64url(json.dumps(claims, separators=(",", ":")).encode()),
                     _b64url(rng.randbytes(sig_len))])


# -------------------------------------------------------------------------------------------
# Vendors' token formats, as each vendor documents its own

def _vendor(rng, name):
    g = {
        "gh_pat": lambda: "ghp_" + _mixed(rng, ALNUM, 36),
        "gh_oauth": lambda: "gho_" + _mixed(rng, ALNUM, 36),
        "gh_app": lambda: rng.choice(["ghs_", "ghu_", "ghr_"]) + _mixed(rng, ALNUM, 36),
        "gh_fine": lambda: "github_pat_" + _mixed(rng, UPPER_ALNUM, 22) + "_" + _mixed(rng, ALNUM, 59),
        "gl_pat": lambda: "glpat-" + _mixed(rng, ALNUM + "-_", 20),
        "gl_runner": lambda: "glrt-" + _mixed(rng, ALNUM + "-_", 20),
        "gl_deploy": lambda: "gldt-" + _mixed(rng, ALNUM + "-_", 20),
        "slack_bot": lambda: f"xoxb-{rng.randrange(10**10, 10**12)}-{rng.randrange(10**12, 10**13)}-{_mixed(rng, ALNUM, 24)}",
        "slack_user": lambda: f"xoxp-{rng.randrange(10**10, 10**12)}-{rng.randrange(10**10, 10**12)}-{rng.randrange(10**12, 10**13)}-{_pick(rng, HEX, 32)}",
        "slack_app": lambda: f"xapp-1-A{_pick(rng, UPPER_ALNUM, 10)}-{rng.randrange(10**12, 10**13)}-{_pick(rng, HEX, 64)}",
        "slack_hook": lambda: f"https://hooks.slack.com/services/T{_pick(rng, UPPER_ALNUM, 8)}/B{_pick(rng, UPPER_ALNUM, 10)}/{_mixed(rng, ALNUM, 24)}",
        "discord_hook": lambda: f"https://discord.com/api/webhooks/{rng.randrange(10**17, 10**18)}/{_mixed(rng, ALNUM + '-_', 68)}",
        "aws_akid": lambda: rng.choice(["AKIA", "ASIA"]) + _mixed(rng, B32, 16),
        "aws_secret": lambda: _mixed(rng, B64, 40),
        "aws_session": lambda: "IQoJb3JpZ2luX2VjE" + _mixed(rng, B64, 340),
        "google_api": lambda: "AIza" + _mixed(rng, ALNUM + "-_", 35),
        "google_secret": lambda: "GOCSPX-" + _mixed(rng, ALNUM + "-_", 28),
        "google_refresh": lambda: "1//0" + _mixed(rng, ALNUM + "-_", 99),
        "google_access": lambda: "ya29." + _mixed(rng, ALNUM + "-_", 150),
        "stripe_sk": lambda: rng.choice(["sk_live_", "sk_test_"]) + _mixed(rng, ALNUM, rng.choice([24, 99])),
        "stripe_rk": lambda: "rk_live_" + _mixed(rng, ALNUM, 99),
        "stripe_whsec": lambda: "whsec_" + _mixed(rng, ALNUM, 32),
        "twilio_token": lambda: _pick(rng, HEX, 32),
        "twilio_key": lambda: "SK" + _pick(rng, HEX, 32),
        "sendgrid": lambda: "SG." + _mixed(rng, ALNUM + "-_", 22) + "." + _mixed(rng, ALNUM + "-_", 43),
        "mailgun": lambda: "key-" + _pick(rng, HEX, 32),
        "mailchimp": lambda: _pick(rng, HEX, 32) + "-us" + str(rng.randrange(1, 21)),
        "npm_token": lambda: "npm_" + _mixed(rng, ALNUM, 36),
        "pypi_token": lambda: "pypi-AgEIcHlwaS5vcmc" + _mixed(rng, ALNUM + "-_", 150),
        "docker_pat": lambda: "dckr_pat_" + _mixed(rng, ALNUM + "-_", 27),
        "openai": lambda: "sk-proj-" + _mixed(rng, ALNUM + "-_", 156),
        "openai_old": lambda: "sk-" + _mixed(rng, ALNUM, 20) + "T3BlbkFJ" + _mixed(rng, ALNUM, 20),
        "anthropic": lambda: "sk-ant-api03-" + _mixed(rng, ALNUM + "-_", 93) + "AA",
        "hf": lambda: "hf_" + _mixed(rng, string.ascii_letters, 34),
        "shopify": lambda: rng.choice(["shpat_", "shpss_", "shpca_", "shppa_"]) + _pick(rng, HEX, 32),
        "atlassian": lambda: "ATATT3xFfGF0" + _mixed(rng, ALNUM + "-_", 170) + "=" + _pick(rng, HEX.upper(), 8),
        "do_token": lambda: rng.choice(["dop_v1_", "doo_v1_"]) + _pick(rng, HEX, 64),
        "azure_key": lambda: _mixed(rng, B64, 86) + "==",
        "azure_secret": lambda: _mixed(rng, ALNUM, 3) + "8Q~" + _mixed(rng, ALNUM + "-_.~", 31),
        "discord_bot": lambda: _b64url(str(rng.randrange(10**17, 10**18)).encode()) + "." + _mixed(rng, ALNUM + "-_", 6) + "." + _mixed(rng, ALNUM + "-_", 38),
        "telegram_bot": lambda: f"{rng.randrange(10**9, 10**10)}:AA{_mixed(rng, ALNUM + '-_', 33)}",
        "linear": lambda: "lin_api_" + _mixed(rng, ALNUM, 40),
        "notion": lambda: rng.choice(["secret_", "ntn_"]) + _mixed(rng, ALNUM, 43),
        "airtable": lambda: "pat" + _mixed(rng, ALNUM, 14) + "." + _pick(rng, HEX, 64),
        "sentry": lambda: "sntrys_" + _mixed(rng, ALNUM, 160),
        "sentry_user": lambda: "sntryu_" + _pick(rng, HEX, 64),
        "datadog_api": lambda: _pick(rng, HEX, 32),
        "datadog_app": lambda: _pick(rng, HEX, 40),
        "newrelic": lambda: "NRAK-" + _mixed(rng, UPPER_ALNUM, 27),
        "grafana": lambda: "glsa_" + _mixed(rng, ALNUM, 32) + "_" + _pick(rng, HEX, 8),
        "vault": lambda: "hvs." + _mixed(rng, ALNUM + "-_", 90),
        "tfc": lambda: _mixed(rng, ALNUM, 14) + ".atlasv1." + _mixed(rng, ALNUM, 67),
        "pulumi": lambda: "pul-" + _pick(rng, HEX, 40),
        "postman": lambda: "PMAK-" + _pick(rng, HEX, 24) + "-" + _pick(rng, HEX, 34),
        "cloudflare": lambda: _mixed(rng, ALNUM + "-_", 40),
        "cloudflare_global": lambda: _pick(rng, HEX, 37),
        "netlify": lambda: "nfp_" + _mixed(rng, ALNUM, 36),
        "vercel": lambda: _mixed(rng, ALNUM, 24),
        "supabase": lambda: "sbp_" + _pick(rng, HEX, 40),
        "figma": lambda: "figd_" + _mixed(rng, ALNUM + "-_", 40),
        "okta": lambda: "00" + _mixed(rng, ALNUM + "-_", 40),
        "auth0_secret": lambda: _mixed(rng, ALNUM + "-_", 64),
        "planetscale": lambda: rng.choice(["pscale_pw_", "pscale_tkn_"]) + _mixed(rng, ALNUM + "-_", 43),
        "doppler": lambda: rng.choice(["dp.st.", "dp.pt.", "dp.sa."]) + _mixed(rng, ALNUM, 43),
        "square": lambda: "EAAA" + _mixed(rng, ALNUM + "-_", 60),
        "braintree": lambda: f"access_token$production${_pick(rng, LOWER_ALNUM, 16)}${_pick(rng, HEX, 32)}",
        "mapbox_sk": lambda: "sk.eyJ1Ijoi" + _mixed(rng, ALNUM, 30) + "." + _mixed(rng, ALNUM + "-_", 22),
        "algolia_admin": lambda: _pick(rng, HEX, 32),
        "bitbucket": lambda: "ATBB" + _mixed(rng, ALNUM, 32) + _pick(rng, HEX.upper(), 8),
        "jfrog": lambda: "AKCp" + _mixed(rng, ALNUM, 69),
        "age": lambda: "AGE-SECRET-KEY-1" + _pick(rng, "QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L".upper(), 58),
        "heroku": lambda: "HRKU-AA" + _mixed(rng, ALNUM + "-_", 58),
        "circleci": lambda: "CCIPAT_" + _mixed(rng, ALNUM, 22) + "_" + _pick(rng, HEX, 40),
        "rubygems": lambda: "rubygems_" + _pick(rng, HEX, 48),
        "snyk": lambda: f"{_pick(rng, HEX, 8)}-{_pick(rng, HEX, 4)}-4{_pick(rng, HEX, 3)}-{rng.choice('89ab')}{_pick(rng, HEX, 3)}-{_pick(rng, HEX, 12)}",
        "fastly": lambda: _mixed(rng, ALNUM + "-_", 32),
        "dropbox": lambda: "sl." + _mixed(rng, ALNUM + "-_", 135),
        "zoom_jwt": lambda: jwt(rng),
        "firebase_fcm": lambda: "AAAA" + _mixed(rng, ALNUM + "-_", 7) + ":APA91b" + _mixed(rng, ALNUM + "-_", 134),
        "paypal_secret": lambda: "E" + _mixed(rng, ALNUM + "-_", 79),
        "facebook": lambda: "EAAB" + _mixed(rng, ALNUM, 180),
        "twitter_bearer": lambda: "AAAAAAAAAAAAAAAAAAAAA" + _mixed(rng, ALNUM + "%", 90),
        "databricks": lambda: "dapi" + _pick(rng, HEX, 32),
        "contentful": lambda: "CFPAT-" + _mixed(rng, ALNUM + "-_", 43),
        "launchdarkly": lambda: "sdk-" + f"{_pick(rng, HEX, 8)}-{_pick(rng, HEX, 4)}-{_pick(rng, HEX, 4)}-{_pick(rng, HEX, 4)}-{_pick(rng, HEX, 12)}",
        "mongodb_atlas": lambda: f"{_pick(rng, HEX, 8)}-{_pick(rng, HEX, 4)}-{_pick(rng, HEX, 4)}-{_pick(rng, HEX, 4)}-{_pick(rng, HEX, 12)}",
        "hashicorp_consul": lambda: f"{_pick(rng, HEX, 8)}-{_pick(rng, HEX, 4)}-{_pick(rng, HEX, 4)}-{_pick(rng, HEX, 4)}-{_pick(rng, HEX, 12)}",
        "django_secret": lambda: "django-insecure-" + _mixed(rng, LOWER_ALNUM + "!@#$%^&*(-_=+)", 50),
        "rails_key": lambda: _pick(rng, HEX, 128),
        "laravel_key": lambda: "base64:" + _b64(rng.randbytes(32)),
        "fernet": lambda: _b64url(rng.randbytes(32)) + "=",
        "session_id": lambda: _mixed(rng, LOWER_ALNUM, 26),
        "connect_sid": lambda: "s%3A" + _mixed(rng, ALNUM + "-_", 32) + "." + urllib.parse.quote(_b64(rng.randbytes(32)).rstrip("="), safe=""),
        "totp": lambda: _pick(rng, B32, rng.choice([16, 32])),
        "hex32": lambda: _pick(rng, HEX, 32),
        "hex40": lambda: _pick(rng, HEX, 40),
        "hex64": lambda: _pick(rng, HEX, 64),
        "b64_32": lambda: _b64(rng.randbytes(32)),
        "b64_24": lambda: _b64(rng.randbytes(24)),
        "b64_48": lambda: _b64(rng.randbytes(48)),
        "alnum32": lambda: _mixed(rng, ALNUM, 32),
        "alnum20": lambda: _mixed(rng, ALNUM, 20),
        "alnum40": lambda: _mixed(rng, ALNUM, 40),
        "amz_sig": lambda: _pick(rng, HEX, 64),
        "goog_sig": lambda: _pick(rng, HEX, 512),
        "sas_sig": lambda: urllib.parse.quote(_b64(rng.randbytes(32)), safe=""),
        "cf_sig": lambda: _mixed(rng, ALNUM + "-_~", 170),
    }
    return g[name]()


VENDOR_GENERATORS = {
    "gh_pat", "gh_oauth", "gh_app", "gh_fine", "gl_pat", "gl_runner", "gl_deploy", "slack_bot", "slack_user",
    "slack_app", "slack_hook", "discord_hook", "aws_akid", "aws_secret", "aws_session", "google_api",
    "google_secret", "google_refresh", "google_access", "stripe_sk", "stripe_rk", "stripe_whsec",
    "twilio_token", "twilio_key", "sendgrid", "mailgun", "mailchimp", "npm_token", "pypi_token", "docker_pat",
    "openai", "openai_old", "anthropic", "hf", "shopify", "atlassian", "do_token", "azure_key", "azure_secret",
    "discord_bot", "telegram_bot", "linear", "notion", "airtable", "sentry", "sentry_user", "datadog_api",
    "datadog_app", "newrelic", "grafana", "vault", "tfc", "pulumi", "postman", "cloudflare",
    "cloudflare_global", "netlify", "vercel", "supabase", "figma", "okta", "auth0_secret", "planetscale",
    "doppler", "square", "braintree", "mapbox_sk", "algolia_admin", "bitbucket", "jfrog", "age", "heroku",
    "circleci", "rubygems", "snyk", "fastly", "dropbox", "zoom_jwt", "firebase_fcm", "paypal_secret",
    "facebook", "twitter_bearer", "databricks", "contentful", "launchdarkly", "mongodb_atlas",
    "hashicorp_consul", "django_secret", "rails_key", "laravel_key", "fernet", "session_id", "connect_sid",
    "totp", "hex32", "hex40", "hex64", "b64_32", "b64_24", "b64_48", "alnum32", "alnum20", "alnum40",
    "amz_sig", "goog_sig", "sas_sig", "cf_sig",
}

PASSWORDS = {"pw": pw, "basic": basic, "pw_word": pw_word, "pw_leet": pw_leet, "passphrase": passphrase, "pw_sym": pw_sym,
             "pw_short": pw_short}
KEYS = {"pem": None, "der_b64": der_b64, "pem_b64": pem_b64, "pem_escaped": pem_escaped, "jwk_d": jwk_d,
        "jwt": jwt}

SECRET_GENERATORS = set(PASSWORDS) | set(KEYS) | VENDOR_GENERATORS


def _public(rng, name, arg):
    """Fillers that are no secret."""
    if name == "user":
        return rng.choice(NAMES)
    if name == "host":
        return rng.choice(HOSTS)
    if name == "word":
        return rng.choice(WORDS)
    if name == "num":
        lo, _, hi = (arg or "1-999").partition("-")
        return str(rng.randrange(int(lo), int(hi) + 1))
    if name == "date":
        return f"2026-{rng.randrange(1, 13):02d}-{rng.randrange(1, 29):02d}"
    if name == "time":
        return f"{rng.randrange(0, 24):02d}:{rng.randrange(0, 60):02d}:{rng.randrange(0, 60):02d}"
    if name == "port":
        return str(rng.choice([5432, 3306, 6379, 5672, 8080, 8443, 27017, 389, 636, 9200]))
    if name == "id":
        return _pick(rng, LOWER_ALNUM, int(arg or 8))
    if name == "uuid":
        return f"{_pick(rng, HEX, 8)}-{_pick(rng, HEX, 4)}-4{_pick(rng, HEX, 3)}-a{_pick(rng, HEX, 3)}-{_pick(rng, HEX, 12)}"
    if name == "sha":
        return _pick(rng, HEX, int(arg or 40))
    if name == "ip":
        return f"10.{rng.randrange(256)}.{rng.randrange(256)}.{rng.randrange(1, 255)}"
    if name == "email":
        return rng.choice(NAMES).replace("_", ".") + "@" + rng.choice(["example.com", "corp.example", "shop.test"])
    raise KeyError(name)


PLACEHOLDER = re.compile(r"\{\{([a-z_0-9]+)(?::([^}|@]*))?(?:@([a-z0-9]+))?(?:\|([a-z0-9]+))?\}\}")


def _escape(text, how):
    if not how:
        return text
    if how == "xml":
        return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")
    if how == "json":
        return json.dumps(text)[1:-1]
    if how == "url":
        return urllib.parse.quote(text, safe="")
    if how == "b64":
        return _b64(text.encode())
    if how == "sq":
        return text.replace("'", "'\\''")
    raise KeyError(how)


def generate(rng, name, arg=None):
    if name in PASSWORDS:
        return PASSWORDS[name](rng)
    if name == "pem":
        return pem(rng, arg or "rsa")
    if name in KEYS:
        return KEYS[name](rng)
    if name in VENDOR_GENERATORS:
        return _vendor(rng, name)
    return _public(rng, name, arg)


@dataclass
class Template:
    id: str
    form: str
    vendor: str
    body: str
    half: str
    kind: str  # cred or harmless

    def instance(self, rng):
        """The body filled with fresh text: (text, the secrets as they stand in it)."""
        filled = {}
        secrets = []

        def fill(m):
            name, arg, label, esc = m.groups()
            if label and label in filled:
                raw = filled[label]
            else:
                raw = generate(rng, name, arg)
                if label:
                    filled[label] = raw
            out = _escape(raw, esc)
            if name in SECRET_GENERATORS and out not in secrets:
                secrets.append(out)
            return out

        return PLACEHOLDER.sub(fill, self.body), secrets


def parse_templates(text, half, kind, source="?"):
    out = []
    current = None
    body = []

    def close():
        if current is not None:
            while body and not body[-1].strip():
                body.pop()
            out.append(Template(current[0], current[1], current[2], "\n".join(body), half, kind))

    for line in text.split("\n"):
        if line.startswith("== "):
            close()
            parts = [p.strip() for p in line[3:].split("|")]
            while len(parts) < 3:
                parts.append("")
            current = (parts[0], parts[1], parts[2])
            body = []
        elif line.startswith("##") or current is None:
            continue
        else:
            body.append(line)
    close()
    ids = [t.id for t in out]
    dup = {i for i in ids if ids.count(i) > 1}
    if dup:
        raise ValueError(f"{source}: template ids used twice: {', '.join(sorted(dup))}")
    for t in out:
        for m in PLACEHOLDER.finditer(t.body):
            generate(random.Random(0), m.group(1), m.group(2))  # an unknown generator fails here
        if kind == "cred" and not any(m.group(1) in SECRET_GENERATORS for m in PLACEHOLDER.finditer(t.body)):
            raise ValueError(f"{source}: credential template `{t.id}` holds no secret")
        if kind == "harmless" and any(m.group(1) in SECRET_GENERATORS for m in PLACEHOLDER.finditer(t.body)):
            raise ValueError(f"{source}: harmless template `{t.id}` holds a secret")
    return out


def template_file(half, kind):
    stem = "cred_templates" if kind == "cred" else "harmless_templates"
    return HERE / f"{stem}_{half}.txt"


def load_templates(half, kind):
    path = template_file(half, kind)
    if not path.exists():
        return []
    return parse_templates(path.read_text(), half, kind, str(path))


def kept(secret, text):
    """Whether `text` still holds `secret`: the whole of it, one of its lines of 16 characters or
    more (a key block's), or the last 16 characters of a long one (its random part)."""
    if secret in text:
        return True
    lines = [l for l in secret.split("\n") if len(l.strip()) >= 16]
    if len(lines) > 1 and any(l.strip() in text for l in lines):
        return True
    return len(secret) >= 32 and "\n" not in secret and secret[-16:] in text


def digest(text):
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def notes_file(half):
    return HERE / f"agent_notes_{half}.txt"


def load_notes(half):
    """The agent notes of a half: (key, value) pairs, from `=== key` lines and the text below."""
    path = notes_file(half)
    if not path.exists():
        return []
    out = []
    key, body = None, []
    for line in path.read_text().split("\n") + ["=== "]:
        if line.startswith("=== "):
            if key:
                while body and not body[-1].strip():
                    body.pop()
                out.append((key, "\n".join(body)))
            key, body = line[4:].strip(), []
        elif key is not None:
            body.append(line)
    return out
