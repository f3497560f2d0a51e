#pragma once
// Memory values as agents write them, for the benchmarks of a put's credential guard: decisions,
// notes and facts that speak of passwords, tokens and keys without holding one, code that reads
// them from the environment, commands with references, ids and checksums. A value of any size is
// these notes one after another (the cost a put's guard pays on an ordinary write).
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace lorimet_bench {

inline constexpr std::array<std::string_view, 16> kMemoryNotes = {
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

// Notes one after another up to `bytes` (the last one cut short).
inline std::string memory_value(std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) out += kMemoryNotes[i % kMemoryNotes.size()];
  out.resize(bytes);
  return out;
}

}  // namespace lorimet_bench
