import os
import sys

# Prefer the module of the build under test over an installed one.
_build = os.environ.get("LORIMET_BUILD_DIR")
if _build:
    sys.path.insert(0, os.path.join(_build, "python"))
