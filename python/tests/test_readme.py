"""The README's Python script runs as written."""

import re
import subprocess
import sys
from pathlib import Path

README = Path(__file__).resolve().parents[2] / "README.md"


def test_the_readme_script_runs_as_written(tmp_path):
    section = README.read_text().split("\n## Python\n", 1)[1].split("\n## ", 1)[0]
    scripts = re.findall(r"```python\n(.*?)```", section, re.S)
    assert len(scripts) == 1, "the Python section shows one script"
    result = subprocess.run([sys.executable, "-c", scripts[0]], cwd=tmp_path, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert "graph: [" in result.stdout
    assert "refused (Capnp): " in result.stdout
    assert "zor.driver:host exchange call completed" in result.stderr
