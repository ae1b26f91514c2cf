"""Where the module's code lies: the code every call runs in a section of its own, ahead of all
other code, and the rarely run code last, so that code growing elsewhere moves none of the former
(cmake/code_order.ld). benchmarks/check_placement.py shows that by linking a build tree again with
code added; here the module under test is checked for the layout and for the IirFilter.process
path inside it."""
import pathlib
import shutil
import sys

import pytest

import vantelis

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "benchmarks"))
import check_placement  # noqa: E402

pytestmark = pytest.mark.skipif(
    not sys.platform.startswith("linux") or not (shutil.which("readelf") and shutil.which("nm")),
    reason="the layout is made by ELF linkers; binutils reads it")


def test_hot_code_first_rare_code_last_and_the_iir_process_path_hot():
    path = vantelis.__file__
    found = check_placement.sections(path)
    assert {".text.hot", ".text", ".text.rare"} <= set(found), "the linker did not take cmake/code_order.ld"
    assert found[".text.hot"][0] < found[".text"][0] < found[".text.rare"][0]
    functions = check_placement.functions(path)
    if not functions:
        pytest.skip("the module is stripped of its local symbols (an installed wheel)")
    if "__asan_init" in check_placement.run_tool(["nm", "-u", path]).stdout:
        pytest.skip("a sanitized module keeps out of line what an optimised one inlines (lambdas of the path)")
    hot = check_placement.by_name(check_placement.hot_functions(path))
    # Functions the compiler inlined everywhere have no code of their own; the error branches
    # split off hot functions ([clone .cold]) belong with the rare code.
    on_path = {n for _, n in functions
               if any(p in n for p in check_placement.IIR_PROCESS_PATH) and not n.endswith(".cold]")}
    assert any("iir_process" in n for n in on_path)
    assert sorted(on_path - set(hot)) == []
