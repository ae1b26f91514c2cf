"""Where the module's code lies: the code every call runs in a section of its own, on a page of
its own after the procedure linkage table, and the rarely run code last, so that code growing
elsewhere moves none of the former (cmake/code_order.ld). benchmarks/check_placement.py shows that
by linking a build tree again with code added; here the module under test is checked for the
layout and for the per-call paths inside it, and the script for where it sends each kind of code."""
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import vantelis

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "benchmarks"))
import check_placement  # noqa: E402

pytestmark = pytest.mark.skipif(
    not sys.platform.startswith("linux") or not (shutil.which("readelf") and shutil.which("nm")),
    reason="the layout is made by ELF linkers; binutils reads it")

MODULE = vantelis.__file__


@pytest.fixture(scope="module")
def layout():
    found = check_placement.sections(MODULE)
    if not {".text.hot", ".text.rare"} & set(found):
        linker = check_placement.refusing_linker(MODULE)
        if linker:
            pytest.skip(f"linked by {linker}, which refuses cmake/code_order.ld: the build fell back to "
                        "the linker's own order, as it warns")
    assert {".text.hot", ".text", ".text.rare"} <= set(found), "the linker did not take cmake/code_order.ld"
    return found


@pytest.fixture(scope="module")
def module_functions(layout):
    found = check_placement.functions(MODULE)
    if not found:
        pytest.skip("the module is stripped of its local symbols (an installed wheel)")
    return found


def section_of(layout, address):
    return next((name for name, (start, size) in layout.items() if start <= address < start + size), None)


def test_hot_code_first_on_a_page_of_its_own_rare_code_last(layout):
    assert layout[".text.hot"][0] < layout[".text"][0] < layout[".text.rare"][0]
    assert check_placement.hot_page_faults(MODULE) == []


def test_cold_and_run_once_code_lies_in_the_rare_section(layout, module_functions):
    # Every source file has a static initialiser (.text.startup); GCC also splits the error
    # branches off hot functions (.text.unlikely), Clang keeps them inline.
    initialisers = [(a, n) for a, n in module_functions if n.startswith("_GLOBAL__sub_I_")]
    assert initialisers
    split_off = [(a, n) for a, n in module_functions if n.endswith("[clone .cold]")]
    assert [n for a, n in initialisers + split_off if section_of(layout, a) != ".text.rare"] == []


def test_every_per_call_path_lies_in_the_hot_section(module_functions):
    if "__asan_init" in check_placement.run_tool(["nm", "-u", MODULE]).stdout:
        pytest.skip("a sanitized module keeps out of line what an optimised one inlines (lambdas of the paths)")
    hot = check_placement.by_name(check_placement.hot_functions(MODULE))
    assert check_placement.path_faults(module_functions, hot) == []


def test_the_script_sends_each_kind_of_code_to_its_section(tmp_path):
    compiler = os.environ.get("CXX") or shutil.which("c++")
    if not compiler:
        pytest.skip("no C++ compiler to build the probe")
    version = check_placement.run_tool([compiler, "-Wl,--version", "-shared", "-o", os.devnull],
                                       check=False).stdout
    if "gold" in version:
        pytest.skip("the compiler links with GNU gold, which refuses cmake/code_order.ld")
    source = tmp_path / "probe.cpp"
    source.write_text(check_placement.added_code_source(300) + "[[gnu::hot]] void placement_probe_hot() {}\n")
    obj = tmp_path / "probe.o"
    probe = tmp_path / "probe.so"
    check_placement.run_tool([compiler, "-O2", "-fPIC", "-std=c++20", "-c", str(source), "-o", str(obj)])
    check_placement.run_tool([compiler, "-shared", f"-Wl,-T,{check_placement.CODE_ORDER}", str(obj), "-o", str(probe)])
    kinds = {check_placement.expected_output_section(k) for k in check_placement.input_sections(obj).values()}
    assert kinds == {".text.hot", ".text", ".text.rare"}
    assert check_placement.misplaced_added_code(obj, probe) == []
    assert check_placement.hot_page_faults(probe) == []


def test_configure_finds_a_module_linker_that_refuses_the_script(tmp_path):
    # -fuse-ld=gold in CMAKE_MODULE_LINKER_FLAGS reaches the module's link and no executable's:
    # a check that links an executable passes it, and the module's link then fails on the script.
    if not all(shutil.which(tool) for tool in ("cmake", "ninja", "ld.gold")):
        pytest.skip("needs cmake, ninja and GNU gold")
    configured = check_placement.run_tool(
        ["cmake", "-S", str(ROOT), "-B", str(tmp_path), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         f"-DPython_EXECUTABLE={sys.executable}", "-DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=gold"], check=False)
    assert configured.returncode == 0, configured.stderr
    assert "the linker refuses" in configured.stderr
    link = check_placement.link_command(tmp_path)
    assert "-fuse-ld=gold" in link
    assert [a for a in link if "code_order.ld" in a] == []
