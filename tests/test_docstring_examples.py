"""Every example a docstring shows must run as written (blocks indented under "Example:" included)."""
import inspect
import re
import textwrap

import pytest

import vantelis

_FENCE = re.compile(r"^([ \t]*)```python[ \t]*\n(.*?)^\1```", re.S | re.M)


def _documented():
    for name in vantelis.__all__:
        obj = getattr(vantelis, name)
        yield name, getattr(obj, "__doc__", None)
        if inspect.isclass(obj):
            for attr, member in sorted(vars(obj).items()):
                doc = getattr(member, "__doc__", None)
                if isinstance(doc, str) and not attr.startswith("__"):
                    yield f"{name}.{attr}", doc


def _examples():
    cases = []
    for where, doc in _documented():
        if not isinstance(doc, str):
            continue
        for k, m in enumerate(_FENCE.finditer(doc)):
            cases.append(pytest.param(textwrap.dedent(m.group(2)), id=f"{where}#{k}"))
    return cases


EXAMPLES = _examples()


def test_every_example_heading_has_code():
    # A change of the fence format would silently turn the parametrised test below into nothing.
    headed = {where for where, doc in _documented() if isinstance(doc, str) and "# Example" in doc}
    found = {case.id.rsplit("#", 1)[0] for case in EXAMPLES}
    assert headed and headed <= found


# Libraries an example may show vantelis beside; they are oracles of the suite elsewhere too.
OTHER_LIBRARIES = {"sklearn"}


@pytest.mark.parametrize("code", EXAMPLES)
def test_docstring_example_runs(code):
    # An example that names what the module lacks fails even where that line is not reached.
    missing = sorted({n for n in re.findall(r"\bvtl\.([A-Za-z_]\w*)", code) if not hasattr(vantelis, n)})
    assert not missing, f"the example uses names vantelis does not have: {', '.join(missing)}"
    try:
        exec(compile(code, "<docstring example>", "exec"), {"__name__": "__docstring_example__"})
    except ModuleNotFoundError as e:
        if e.name is None or e.name.split(".")[0] not in OTHER_LIBRARIES:
            raise
        pytest.skip(f"the example needs {e.name}, which is not installed")
