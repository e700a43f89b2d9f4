"""Every script the README names runs as it is written there: executable in the checkout's git
tree (a fresh clone gets the mode from git, not from this machine) and opening with an
interpreter this machine has. Files the README names to be sourced by others, and the test
modules and fixtures pytest loads, are left out."""
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import ROOT

NAMED = re.compile(r"(?<![\w/.-])((?:scripts|bench|tools|tests)/[\w./-]*[\w-])")


def named_scripts():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    found = set()
    for name in NAMED.findall(readme):
        path = ROOT / name
        if path.is_file() and path.suffix in ("", ".sh", ".py") and not path.name.startswith("test_") and \
                path.name != "conftest.py" and \
                not path.read_text(errors="replace").startswith("# Sourced"):
            found.add(name)
    return sorted(found)


def git_mode(name):
    out = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-s", "--", name], capture_output=True, text=True)
    return out.stdout.split()[0] if out.returncode == 0 and out.stdout else None


@pytest.mark.parametrize("name", named_scripts())
def test_a_script_the_readme_names_runs_as_written(name):
    if git_mode("README.md") is None:
        pytest.skip("not a git checkout")
    assert git_mode(name) == "100755", f"{name} is not executable in git"
    first = (ROOT / name).read_text().splitlines()[0]
    assert first.startswith("#!"), f"{name} has no interpreter line: {first!r}"
    interpreter = first[2:].split()
    if Path(interpreter[0]).name == "env":
        assert shutil.which(interpreter[1]), f"{name}: no {interpreter[1]} on PATH"
    else:
        assert Path(interpreter[0]).is_file(), f"{name}: no {interpreter[0]}"


def test_the_readme_names_its_scripts():
    # The table above is read from the README: it must find what the README plainly names.
    assert {"scripts/dev-up", "scripts/test", "bench/scale/run.sh", "tools/hosts_standin.py"} <= set(named_scripts())
