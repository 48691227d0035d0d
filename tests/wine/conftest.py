import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "harness"))

import scenario  # noqa: E402


@pytest.fixture
def scn(tmp_path):
    s = scenario.Scenario(tmp_path)
    yield s
    s.close()
