"""The README and docs/api.md must name what the module offers, as the module says it."""
import pathlib
import re

import pytest

import vantelis

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text(encoding="utf-8")
API = (ROOT / "docs" / "api.md").read_text(encoding="utf-8")
API_ROWS = dict(re.findall(r"^\| `([^`]+)` \| (.*) \|$", API, flags=re.MULTILINE))


def summary(name):
    """The first line of a class's or function's docstring, as `help()` shows it."""
    return getattr(vantelis, name).__doc__.split("\n")[0]


@pytest.mark.parametrize("name", vantelis.__all__)
def test_every_exported_name_is_documented(name):
    assert f"`{name}`" in README, f"README.md does not name {name}"
    assert name in API_ROWS, f"docs/api.md has no row for {name}"
    if name != "__version__":
        assert API_ROWS[name] == summary(name), f"docs/api.md describes {name} otherwise"
    else:
        assert vantelis.__version__ in API_ROWS[name]


def test_api_page_names_nothing_the_module_lacks():
    assert sorted(API_ROWS) == sorted(vantelis.__all__)
    assert "(docs/api.md)" in README


def test_examples_named_in_the_docs_exist_and_every_example_is_named():
    examples = {path.name for path in (ROOT / "examples").glob("*.py")}
    named = set(re.findall(r"examples/(\w+\.py)", README + API))
    named |= set(re.findall(r"`(\w+\.py)`", README + API))
    assert named <= examples, f"missing examples: {sorted(named - examples)}"
    assert examples <= named, f"examples the README does not name: {sorted(examples - named)}"
