"""A short tour of Lorimet from Python."""
import _lorimet

print(f"Lorimet {_lorimet.version()}")
