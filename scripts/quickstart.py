"""A short tour of Lorimet from Python: fork memory, try something, merge or discard."""
import _lorimet

print(f"Lorimet {_lorimet.version()}")
db = _lorimet.Database()
print(db)

db.put("project:build", b"make build", importance=0.8, embedding=[0.9, 0.1, 0.0])
db.put("project:test", b"make test", embedding=[1.0, 0.0, 0.0])
print("main holds", [key for key, _ in db.list("project:")])

# Fork before a risky step; the fork costs nothing whatever memory holds.
db.fork("experiment")
db.put("project:test", b"make test-fast", branch="experiment")
print("experiment differs by", db.diff("main", "experiment"))

# The attempt worked: merge it back.
outcome = db.merge("experiment")
print("merged:", outcome, "->", db.get("project:test").value.decode())

# A second attempt that did not work: throw it away.
db.fork("dead-end")
db.put("project:build", b"rm -rf /", branch="dead-end")
db.discard("dead-end")
print("after discard:", db.get("project:build").value.decode())

for commit in db.log(limit=5):
    print(" ", commit, commit.message)
print("as it was at seq 2:", db.at("project:test", 2).value.decode())
print("nearest to [1, 0, 0]:", db.search([1.0, 0.0, 0.0], k=1))
