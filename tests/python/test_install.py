import os
import shutil
import subprocess

import pytest

# `make test` installs the module before it runs the tests; both interpreters must see it.
INTERPRETERS = ["/usr/bin/python3", shutil.which("python3")]


@pytest.mark.parametrize("python", sorted({p for p in INTERPRETERS if p}))
def test_installed_module_imports(python):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    out = subprocess.run([python, "-c", "import _lorimet; print(_lorimet.version())"],
                         capture_output=True, text=True, env=env, cwd="/", check=False)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "0.3.0"
