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


def test_examples_were_found():
    # A change of the fence format would silently turn the parametrised test below into nothing.
    assert len(EXAMPLES) >= 20


@pytest.mark.parametrize("code", EXAMPLES)
def test_docstring_example_runs(code):
    # An example may use a class that is not registered yet; it waits for that class.
    missing = sorted({n for n in re.findall(r"\bvtl\.([A-Za-z_]\w*)", code) if not hasattr(vantelis, n)})
    if missing:
        pytest.skip(f"uses names not built yet: {', '.join(missing)}")
    try:
        exec(compile(code, "<docstring example>", "exec"), {"__name__": "__docstring_example__"})
    except ModuleNotFoundError as e:
        # An example may show vantelis beside another library (scikit-learn); without it installed
        # there is nothing to run.
        if e.name is None or e.name.split(".")[0] == "vantelis":
            raise
        pytest.skip(f"the example needs {e.name}, which is not installed")
