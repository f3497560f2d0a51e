#pragma once
// Memory values as agents write them, for the benchmarks of a put's credential guard: decisions,
// notes and facts. Half of them speak of passwords, tokens and keys without holding one (code
// that reads them from the environment, commands with references, ids and checksums), half of
// builds, tests, bugs and designs; a value of any size is these notes one after another (the cost
// a put's guard pays on an ordinary write). The notes that speak of credentials alone make a
// value where nearly every line asks the classes of credentials to look closer.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace lorimet_bench {

inline constexpr std::array<std::string_view, 16> kCredentialNotes = {
    "Decision: sessions are signed with the key the vault hands the api at start; no secret is "
    "written to disk, and rotating it means restarting the pods (kubectl rollout restart deploy/api).\n",
    "The login page posts username and password to /api/session; a wrong password returns 401 and "
    "the third failure in a minute locks the account for 15 minutes (PASSWORD_LOCKOUT_MINUTES=15).\n",
    "db_password = os.environ[\"DB_PASSWORD\"]  # read at start, never logged\n"
    "token = vault_client.read(\"secret/data/ci\")[\"data\"][\"token\"]\n",
    "Run the migrations with `psql \"$DATABASE_URL\" -f migrations/0042_add_index.sql`; the url "
    "comes from the environment of the deploy job, not from the repository.\n",
    "Fact: the release build is reproducible; sha256 of dist/app.tar.gz is "
    "0d17b565c37bcbd895e9d92315a05c1c3c9a29f762b011a10c54a66cd53c9b31 on both runners.\n",
    "curl -H \"Authorization: Bearer $GITHUB_TOKEN\" https://api.github.com/repos/acme/shop/actions/runs "
    "lists the runs; the token needs the actions:read scope only.\n",
    "Note: the flaky test was tests/auth/test_token_refresh.py::test_expired_refresh_token; it "
    "depended on the wall clock. Fixed in commit 3f786850e387 by freezing time.\n",
    "The API key for the staging mailer lives in 1Password under \"Staging / Mailer\"; agents must "
    "ask a person for it rather than store it here.\n",
    "const apiKey = process.env.MAPS_API_KEY ?? \"\";\nif (!apiKey) throw new Error(\"MAPS_API_KEY is not set\");\n",
    "docker login registry.example.com -u ci --password-stdin < /run/secrets/registry_password works "
    "in CI; locally use the credential helper (credential.helper=osxkeychain).\n",
    "Issue 412: password reset emails went to the old address because the user's email was cached "
    "for an hour; the cache key is user:{id}:profile and now expires on update.\n",
    "Public key of the deploy user: ssh-ed25519 "
    "AAAAC3NzaC1lZDI1NTE5AAAAIHf8v3qKxkq9v4Q2bYjH8cL7mN0pR1sT2uV3wX4yZ5a6 deploy@ci\n",
    "Build ids to compare: run 8841 (green) and run 8843 (red); the difference is the lockfile, "
    "integrity sha512-Q2f6Yc0sJx9bR3t8lK4mP1nW7vE5uA2hZ6gD0cF9iO3jL8kS1aT4yU7xV2wB5nM6qR9pE0oI3hG== for react.\n",
    "Settings that matter: TOKEN_TTL=3600, SESSION_COOKIE_SECURE=true, PASSWORD_MIN_LENGTH=12, "
    "AUTH_METHOD=oidc; the issuer is https://login.example.com/realms/shop.\n",
    "If the pipeline asks for the signing key, the job lacks the secret: add SIGNING_KEY in the "
    "repository's settings (Settings > Secrets > Actions) rather than in the workflow file.\n",
    "Handoff: the password hashing moved from bcrypt to argon2id (cost 3, memory 64 MiB); old hashes "
    "are upgraded at the next login. Tests in tests/auth/ cover both.\n",
};

inline constexpr std::array<std::string_view, 16> kEverydayNotes = {
    "Decision: the order service keeps its own Postgres schema (orders.*); other services read it "
    "through the API, never with SQL. Migrations live in services/orders/migrations.\n",
    "The flaky test test_checkout_applies_coupon failed 3 times in 50 runs; it depends on the "
    "order of dict iteration in the fixture. Fixed by sorting the line items in conftest.py.\n",
    "Build: `cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build` takes "
    "about 4 minutes on the CI runners; ccache brings a rebuild down to 40 seconds.\n",
    "Fact: the search index is rebuilt nightly at 02:00 UTC by the cron job reindex-products; a "
    "full rebuild of 1.2M products takes 18 minutes and the old index serves meanwhile.\n",
    "def apply_discount(order, percent):\n    if not 0 <= percent <= 100:\n        raise ValueError(percent)\n"
    "    return round(order.total * (100 - percent) / 100, 2)\n",
    "Bug 1183: the cart badge showed 0 after a reload because the count came from a stale cache "
    "entry; the fix reads it from the session store and adds a test in cart.test.ts.\n",
    "Design note: events are published after the transaction commits (outbox table, relay every "
    "200 ms), so a consumer never sees an order that was rolled back.\n",
    "kubectl -n shop scale deploy/api --replicas=6 handled the Black Friday peak; p99 latency "
    "stayed under 180 ms. Scale back to 3 on Monday.\n",
    "The frontend uses React 18 with Vite; `npm run dev` serves on http://localhost:5173 and "
    "proxies /api to http://localhost:8000.\n",
    "Handoff: the CSV export is done for orders and refunds; customers is next (columns agreed "
    "in the ticket). Large exports stream in chunks of 5,000 rows.\n",
    "Note: Python 3.12 broke the pinned version of grpcio; we stay on 3.11 until grpcio 1.60 "
    "ships wheels for it. Tracked in issue 1207.\n",
    "SELECT date_trunc('day', created_at) AS day, count(*) FROM orders WHERE status = 'paid' "
    "GROUP BY 1 ORDER BY 1 DESC LIMIT 30;\n",
    "Decision: money is stored as integer cents with a currency code; no floats anywhere in the "
    "pricing code. The rounding rule is half-even, applied once per line.\n",
    "The image build uses a two-stage Dockerfile: a builder on python:3.11-slim with the wheels, "
    "then a runtime image of 140 MB. Tag scheme: shop-api:<git sha>.\n",
    "Perf: the product page made 14 queries; with select_related on brand and category it makes "
    "3, and the median render time dropped from 95 ms to 31 ms.\n",
    "Runbook: when the payment webhook queue backs up, check the worker logs first, then restart "
    "with `systemctl restart shop-webhooks`; messages are kept for 7 days.\n",
};

// Notes one after another up to `bytes` (the last one cut short): a credential note, then an
// everyday one, and so on; with `credentials_only`, the credential notes alone.
inline std::string memory_value(std::size_t bytes, bool credentials_only = false) {
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    if (credentials_only || i % 2 == 0) {
      out += kCredentialNotes[(credentials_only ? i : i / 2) % kCredentialNotes.size()];
    } else {
      out += kEverydayNotes[(i / 2) % kEverydayNotes.size()];
    }
  }
  out.resize(bytes);
  return out;
}

}  // namespace lorimet_bench
