"""Shows that the module's hot code does not move when other code grows: links a built tree's
module again with code added, and compares the addresses of every hot function.

    python benchmarks/check_placement.py BUILD_DIR [--size BYTES]

BUILD_DIR is a configured and built CMake tree of the module made with Ninja (the link command is
read from it). The module is linked again from the tree's own object files, into a
temporary folder: as it is, and twice with one more object file of code that no call runs, once
in front of every other object file and once just before the IirFilter binding's. The added
object holds, each of BYTES bytes of machine code (3000 by default: no multiple of a cache line
or a page, so that all code after it lands at other offsets within both): a cold function (what
refusals, error messages and the error branches split off hot functions are), an ordinary
function (what construction and the design guard are), and a static initialiser. The hot functions
(section .text.hot: the binding's entry thunks and the kernels they reach) must lie at the same
addresses in all three, while the other code moves. The IirFilter.process path must be among
them. Prints what moved and what did not; exits 1 when a hot function moved or lies outside
.text.hot. As a control, the same links without cmake/code_order.ld show how many of those
functions the added code moves in the linker's own order.

Only ELF toolchains (GNU ld or lld with GCC or Clang) lay the code out this way; the tree's
compiler builds the added object.
"""
import argparse
import os
import pathlib
import shlex
import subprocess
import sys
import tempfile

# Functions on the path of IirFilter.process, by a piece of their demangled names.
IIR_PROCESS_PATH = (
    "MethodEntry<&(anonymous namespace)::iir_process>::with_args",
    "run_per_call<vt::guard_with<true, _object*, vt::MethodEntry<&(anonymous namespace)::iir_process>",
    "vt::run_guarded(",
    "vt::bind_arguments(",
    "vt::detail::take_array(",
    "vt::detail::recheck_array(",
    "vt::detail::new_array(",
    "vt::checked_object<(anonymous namespace)::PyIirFilter>",
    "vantelis::iir_detail::run_in_pairs<2ul>",
    "vantelis::iir_detail::run_in_pairs<3ul>",
    "vantelis::iir_detail::run_in_pairs<4ul>",
)


def run_tool(argv, **kwargs):
    """Runs a build or binutils tool, without the sanitizer runtimes a sanitized test run preloads."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    return subprocess.run(argv, check=True, capture_output=True, text=True, env=env, **kwargs)


def link_command(build_dir):
    """The link step of the module target, as a list of arguments run in the build folder."""
    commands = run_tool(["ninja", "-C", str(build_dir), "-t", "commands", "vantelis"]).stdout.splitlines()
    line = commands[-1].strip()
    # CMake wraps the link as ": && <link> && :".
    line = line.removeprefix(":").strip().removeprefix("&&").strip()
    line = line.removesuffix(":").strip().removesuffix("&&").strip()
    args = shlex.split(line)
    if "-shared" not in args or "-o" not in args:
        sys.exit(f"check_placement: the last command for target vantelis in {build_dir} is not its link")
    return args


def without_code_order(argv):
    """The link without cmake/code_order.ld: CMake hands it over as -Wl,-T,<file> to GCC and as
    -Xlinker -T -Xlinker <file> to Clang."""
    kept = []
    for a in argv:
        if a.endswith("code_order.ld"):
            if a.startswith("-Wl,"):
                continue
            del kept[-3:]  # -Xlinker -T -Xlinker
        else:
            kept.append(a)
    return kept


def added_code_source(size):
    """C++ source of the added object: each function `size` bytes of no-op instructions, and no data."""
    body = f'    asm volatile(".skip {size}, 0x90");'
    return f"""
[[gnu::cold, gnu::noinline]] void placement_probe_rare() {{
{body}
}}
[[gnu::noinline]] void placement_probe_ordinary() {{
{body}
}}
static int placement_probe_once = [] {{
{body}
    return 0;
}}();
"""


def sections(path):
    """name -> (address, size) of the sections of an ELF file."""
    out = run_tool(["readelf", "-SW", str(path)]).stdout
    found = {}
    for line in out.splitlines():
        fields = line.replace("[ ", "[").split()
        if len(fields) > 5 and fields[0].startswith("[") and fields[1].startswith("."):
            found[fields[1]] = (int(fields[3], 16), int(fields[5], 16))
    return found


def functions(path):
    """(address, demangled name) of every function symbol, in address order."""
    out = run_tool(["nm", "-C", "--defined-only", str(path)]).stdout
    found = []
    for line in out.splitlines():
        address, kind, name = line.split(" ", 2)
        if kind in "tTwW":
            found.append((int(address, 16), name))
    return sorted(found)


def hot_functions(path):
    found = sections(path)
    if ".text.hot" not in found:
        sys.exit(f"check_placement: {path} has no .text.hot section: the linker did not take cmake/code_order.ld")
    start, size = found[".text.hot"]
    return [(a, n) for a, n in functions(path) if start <= a < start + size]


def by_name(found):
    """name -> the addresses of the functions of that name (local functions may share one)."""
    names = {}
    for address, name in found:
        names.setdefault(name, []).append(address)
    return names


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir", type=pathlib.Path)
    parser.add_argument("--size", type=int, default=3000, help="bytes of code of each added function (default 3000)")
    args = parser.parse_args(argv)
    build_dir = args.build_dir.resolve()
    command = link_command(build_dir)
    out_at = command.index("-o") + 1
    objects = [i for i, a in enumerate(command) if a.endswith(".o")]
    iir = [i for i in objects if command[i].endswith("/iir.cpp.o")]
    if not objects or not iir:
        sys.exit("check_placement: the link command names no object files, or not the IirFilter binding's")

    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        source = scratch / "added.cpp"
        source.write_text(added_code_source(args.size))
        added = scratch / "added.o"
        run_tool([command[0], "-O2", "-fPIC", "-std=c++20", "-c", str(source), "-o", str(added)])

        def link(name, insert_at, ordered=True):
            argv = list(command)
            argv[out_at] = str(scratch / name)
            if insert_at is not None:
                argv.insert(insert_at, str(added))
            if not ordered:
                argv = without_code_order(argv)
            run_tool(argv, cwd=build_dir)
            return scratch / name

        base = link("base.so", None)
        variants = {"in front of every object file": link("front.so", objects[0]),
                    "before the IirFilter binding's": link("before_iir.so", iir[0])}

        hot = by_name(hot_functions(base))
        base_sections = sections(base)
        print(f"{base_sections['.text.hot'][1]} bytes of hot code, {sum(map(len, hot.values()))} functions, "
              f"from {base_sections['.text.hot'][0]:#x}")
        # A function of the path the compiler inlined everywhere has no code of its own; the
        # split-off error branches of a hot function ([clone .cold]) belong with the rare code.
        path = [n for _, n in functions(base) if any(p in n for p in IIR_PROCESS_PATH) and not n.endswith(".cold]")]
        outside = sorted({n for n in path if n not in hot})
        print(f"the IirFilter.process path: {len(set(path)) - len(outside)} functions in .text.hot")
        failed = False
        if outside:
            failed = True
            print("  and outside it: " + "; ".join(outside))
        added_sizes = ", ".join(f"{s} {n:#x}" for s, (_, n) in sections(added).items() if s.startswith(".text") and n)
        for where, path in variants.items():
            moved = sections(path)
            shifts = ", ".join(f"{s} at {moved[s][0] - base_sections[s][0]:+#x}, size {moved[s][1] - base_sections[s][1]:+#x}"
                               for s in (".text.hot", ".text", ".text.rare", ".rodata") if s in moved)
            print(f"added ({added_sizes}) {where}: {shifts}")
            now = by_name(functions(path))
            changed = [(n, hot[n], now.get(n)) for n in hot if now.get(n) != hot[n]]
            if changed:
                failed = True
                print(f"  hot functions moved, by name: {len(changed)} of {len(hot)}; " + "; ".join(
                    f"{n} {[hex(a) for a in was]} -> {[hex(a) for a in (is_ or [])]}" for n, was, is_ in changed[:3]))
            else:
                print(f"  every hot function at the same address")
        # The control: the same two links in the linker's own order.
        plain = by_name(functions(link("plain.so", None, ordered=False)))
        plain_added = by_name(functions(link("plain_front.so", objects[0], ordered=False)))
        moved = sum(len(hot[n]) for n in hot if plain.get(n) != plain_added.get(n))
        print(f"in the linker's own order, the code added in front of every object file moves {moved} of "
              f"those {sum(map(len, hot.values()))} functions")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
