"""Shows that the module's hot code does not move when other code grows: links a built tree's
module again with code added, and compares the addresses of every hot function.

    python benchmarks/check_placement.py BUILD_DIR [--size BYTES] [--keep DIR]

BUILD_DIR is a configured and built CMake tree of the module made with Ninja (the link command is
read from it). The module is linked again from the tree's own object files, into a
temporary folder: as it is, and twice with one more object file of code that no call runs, once
in front of every other object file and once just before the IirFilter binding's. The added
object holds, each of BYTES bytes of machine code (3000 by default: no multiple of a cache line
or a page, so that all code after it lands at other offsets within both): a cold function (what
refusals, error messages and the error branches split off hot functions are), an ordinary
function (what construction and the design guard are), a static initialiser and a function run
at exit. The hot functions (section .text.hot: the binding's entry thunks and the kernels they
reach) must lie at the same addresses in all three, while the other code moves. The paths of
IirFilter.process and of the streaming classes' per-call methods (both builds of their loops)
must be among them, .text.hot must start STARTING_OFFSET bytes into a page no other code
shares, and the added cold and run-once code must land in .text.rare. Prints what moved and
what did not; exits 1 when any of that fails. As a control, the same links without
cmake/code_order.ld show how many of those functions the added code moves in the linker's own
order. --keep DIR keeps the link as it is and the link with the code added in front of every
object file (base.so, front.so), for timing the same machine code at two places.

Only ELF toolchains (GNU ld or lld with GCC or Clang) lay the code out this way; the tree's
compiler builds the added object.
"""
import argparse
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
CODE_ORDER = ROOT / "cmake" / "code_order.ld"

# What every call of a method runs, whatever its class: the entry guard, argument binding, the
# array checks and the new array. Each entry below is a regular expression for a piece of the
# demangled names of functions on a path.
CALL_PATH = (r"vt::run_guarded\(", r"vt::bind_arguments\(", r"vt::detail::take_array\(",
             r"vt::detail::recheck_array\(", r"vt::detail::new_array\(", r"vt::ensure_numpy\(")

IIR_PROCESS_PATH = (
    r"MethodEntry<&\(anonymous namespace\)::iir_process>",
    r"vt::checked_object<\(anonymous namespace\)::PyIirFilter>",
    r"vantelis::iir_detail::run_in_pairs<[234]ul>",
) + CALL_PATH


def entry(method, receiver):
    """The thunks, guarded bodies and result conversions of a method, and both builds of its
    loops: the names of the AVX2 clone and of the lambdas carry the method's and its receiver's."""
    return rf"MethodEntry<&\(anonymous namespace\)::{method}>|{method}\(\(anonymous namespace\)::{receiver}( const)?&"


# The per-call methods of the streaming classes, with the core functions and kernel helpers they
# leave out of line. Method names repeat across classes (three bind a `process`): every function
# of such a name must be hot, so a piece of the receiver's type names the class's own loops.
STREAMING_PATHS = {
    "FirFilter.process": (entry("fir_process", "PyFirFilter"), r"vantelis::fir_detail::convolve_groups<"),
    "AcCoupler.process": (entry("ac_process", "PyAcCoupler"),),
    "MedianFilter.process": (entry("median_process", "PyMedianFilter"),),
    "LmsFilter.process and NlmsFilter.process": (
        r"adaptive_process<\(anonymous namespace\)::Py(N?)LmsFilter>",
        r"vt::to_python<std::tuple<vt::NewArray<float>, vt::NewArray<float> > >"),
    "NotchFilter.process": (r"process\(\(anonymous namespace\)::PyNotchFilter&",
                            r"vantelis::process_block<4ul, float>\("),
    "WindowedRms.process, rms, power": (
        entry("process", "PyWindowedRms"), entry("rms", "PyWindowedRms"), entry("power", "PyWindowedRms"),
        entry("is_ready", "PyWindowedRms"), entry("count", "PyWindowedRms"),
        r"vantelis::WindowedRms<\d+ul, \d+ul>::(process|end_step)\(", r"vt::Sized<vantelis::WindowedRms<.*::pick<",
        r"vt::to_python<std::optional<vt::NewArray<float> > >"),
    "EnvelopeFollower.process, process_block": (
        r"process(_block)?\(\(anonymous namespace\)::PyEnvelopeFollower&",),
    "ZeroCrossingDetector.detect, zcr": (entry("zero_crossing_detect", "PyZeroCrossingDetector"),
                                         entry("zero_crossing_zcr", "PyZeroCrossingDetector"),
                                         r"\(anonymous namespace\)::check_columns\(unsigned long"),
    "ThresholdDetector.process and AdaptiveThresholdDetector.process": (
        entry("threshold_process", "PyThresholdDetector"), r"collect_events<vt::Sized<vantelis::(Adaptive)?ThresholdDetector<",
        r"\(anonymous namespace\)::add_event\(",
        r"vt::to_python<std::vector<std::tuple<unsigned long, unsigned long, float>"),
}

# Where .text.hot starts within its page, as cmake/code_order.ld asks.
STARTING_OFFSET = re.compile(r"\.\s*=\s*ALIGN\(CONSTANT\(MAXPAGESIZE\)\)\s*\+\s*(\d+)\s*;")


def run_tool(argv, check=True, **kwargs):
    """Runs a build or binutils tool, without the sanitizer runtimes a sanitized test run preloads."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    return subprocess.run(argv, check=check, capture_output=True, text=True, env=env, **kwargs)


def link_command(build_dir):
    """The link step of the module target, as a list of arguments run in the build folder."""
    commands = run_tool(["ninja", "-C", str(build_dir), "-t", "commands", "vantelis"]).stdout.splitlines()
    line = commands[-1].strip()
    # CMake wraps the link as ": && <link> && :" (trimmed without str.removeprefix, which Python 3.8
    # lacks: the suite runs there too).
    for mark in (":", "&&"):
        line = line[len(mark):].strip() if line.startswith(mark) else line
    for mark in (":", "&&"):
        line = line[:-len(mark)].strip() if line.endswith(mark) else line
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
    """C++ source of the added object: each function `size` bytes of no-op instructions, and no data.
    The compilers put them in .text.unlikely, .text, .text.startup and (GCC) .text.exit."""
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
[[gnu::destructor]] static void placement_probe_at_exit() {{
{body}
}}
"""


def starting_offset(script=CODE_ORDER):
    """The offset into its page at which the script starts .text.hot, or None when it asks for
    none (then it does not give the hot code a page of its own)."""
    found = STARTING_OFFSET.search(pathlib.Path(script).read_text())
    return int(found.group(1)) if found else None


def load_alignment(path, address):
    """The alignment of the loadable segment holding `address`: the page size the link used."""
    out = run_tool(["readelf", "-lW", str(path)]).stdout
    for line in out.splitlines():
        fields = line.split()  # LOAD offset address physical file-size memory-size flags... align
        if fields and fields[0] == "LOAD":
            start, size, align = int(fields[2], 16), int(fields[5], 16), int(fields[-1], 16)
            if start <= address < start + size:
                return align
    raise ValueError(f"no loadable segment of {path} holds {address:#x}")


def hot_page_faults(path):
    """What is wrong with where .text.hot starts: it must start the script's offset into a page
    that no code before it reaches into."""
    found = sections(path)
    offset = starting_offset()
    if offset is None:
        return [f"{CODE_ORDER.name} no longer starts .text.hot at an offset into a fresh page"]
    start = found[".text.hot"][0]
    page = load_alignment(path, start)
    faults = []
    if start % page != offset:
        faults.append(f".text.hot starts at {start:#x}, {start % page} bytes into its {page}-byte page, not {offset}")
    page_start = start - start % page
    code_before = [(n, a + size) for n, (a, size) in found.items()
                   if n.startswith((".init", ".plt", ".text")) and a < start and a + size > page_start]
    if code_before:
        faults.append("code shares the page .text.hot starts on: " + ", ".join(f"{n} up to {end:#x}" for n, end in code_before))
    return faults


def input_sections(obj):
    """function name -> the name of its section in an object file."""
    out = run_tool(["readelf", "-SW", str(obj)]).stdout
    names = {}
    for line in out.splitlines():
        m = re.match(r"\s*\[\s*(\d+)\]\s+(\S+)", line)
        if m:
            names[m.group(1)] = m.group(2)
    found = {}
    for line in run_tool(["readelf", "-sW", str(obj)]).stdout.splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[3] == "FUNC" and fields[6] in names:
            found[fields[7]] = names[fields[6]]
    return found


def expected_output_section(input_section):
    """The output section code_order.ld sends an input section to."""
    if input_section == ".text.hot" or input_section.startswith(".text.hot."):
        return ".text.hot"
    if re.match(r"\.text\.(unlikely|exit|startup)(\.|$)|\.text\..*_unlikely$", input_section):
        return ".text.rare"
    return ".text"


def misplaced_added_code(obj, linked):
    """The added object's functions that the link put outside the section the script names."""
    found = sections(linked)
    at = {name: address for address, name in functions(linked, demangle=False)}
    wrong = []
    for name, input_section in input_sections(obj).items():
        want = expected_output_section(input_section)
        start, size = found.get(want, (0, 0))
        if name in at and not start <= at[name] < start + size:
            wrong.append(f"{name} ({input_section}) outside {want}")
    return wrong


def sections(path):
    """name -> (address, size) of the sections of an ELF file."""
    out = run_tool(["readelf", "-SW", str(path)]).stdout
    found = {}
    for line in out.splitlines():
        fields = line.replace("[ ", "[").split()
        if len(fields) > 5 and fields[0].startswith("[") and fields[1].startswith("."):
            found[fields[1]] = (int(fields[3], 16), int(fields[5], 16))
    return found


def functions(path, demangle=True):
    """(address, name) of every function symbol, in address order, names demangled by default."""
    out = run_tool(["nm", *(["-C"] if demangle else []), "--defined-only", str(path)]).stdout
    found = []
    for line in out.splitlines():
        address, kind, name = line.split(" ", 2)
        if kind in "tTwW":
            found.append((int(address, 16), name))
    return sorted(found)


def refusing_linker(path):
    """The linker that made `path` when it is one that refuses cmake/code_order.ld, so that the
    build fell back to the linker's own order (CMake warns and links without the script); else
    None. GNU gold leaves a note of its version in what it links."""
    return "GNU gold" if ".note.gnu.gold-version" in sections(path) else None


def hot_functions(path):
    found = sections(path)
    if ".text.hot" not in found:
        sys.exit(f"check_placement: {path} has no .text.hot section: the linker did not take cmake/code_order.ld")
    start, size = found[".text.hot"]
    return [(a, n) for a, n in functions(path) if start <= a < start + size]


def on_path(found, pieces):
    """The names among `found` ((address, name) pairs) that match one of the regular expressions
    `pieces`. The error branches the compilers split off a function ([clone .cold]) belong with
    the rare code; a function of the path inlined everywhere has no code of its own."""
    pattern = re.compile("|".join(f"(?:{p})" for p in pieces))
    return sorted({n for _, n in found if pattern.search(n) and not n.endswith(".cold]")})


def path_faults(found, hot):
    """For the IirFilter.process path and each streaming class's: what is missing or outside
    .text.hot. `found` are all functions of the module, `hot` the names in .text.hot."""
    faults = []
    for label, pieces in {"IirFilter.process": IIR_PROCESS_PATH, **STREAMING_PATHS}.items():
        names = on_path(found, pieces)
        if not names:
            faults.append(f"{label}: no function found")
        outside = [n for n in names if n not in hot]
        if outside:
            faults.append(f"{label}: {len(outside)} of {len(names)} functions outside .text.hot: " + "; ".join(outside[:3]))
    return faults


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
    parser.add_argument("--keep", type=pathlib.Path, help="folder to keep base.so and front.so in")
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

        if args.keep:
            args.keep.mkdir(parents=True, exist_ok=True)
            for name in ("base.so", "front.so"):
                shutil.copy(scratch / name, args.keep / name)
        hot = by_name(hot_functions(base))
        base_sections = sections(base)
        print(f"{base_sections['.text.hot'][1]} bytes of hot code, {sum(map(len, hot.values()))} functions, "
              f"from {base_sections['.text.hot'][0]:#x}")
        found = functions(base)
        for label, pieces in {"IirFilter.process": IIR_PROCESS_PATH, **STREAMING_PATHS}.items():
            print(f"the {label} path: {len(on_path(found, pieces))} functions")
        faults = path_faults(found, hot) + hot_page_faults(base)
        for path in variants.values():
            faults += misplaced_added_code(added, path)
        failed = bool(faults)
        for fault in faults:
            print("  " + fault)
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
