/* Where the module's code lies, added to the linker's own script (INSERT keeps that script).
   ELF linkers only (GNU ld, lld): CMakeLists.txt leaves it out on macOS and Windows, and
   cmake/CodeOrder.cmake where the module's linker refuses it (GNU gold), with a warning; the
   code then lies in the linker's order.

   A call of a hundred nanoseconds runs a few per cent slower or faster with where its code lies:
   the processor's instruction caches and branch predictors index code by its low address bits,
   so the placement of the module's hot code against itself and against the interpreter's and
   NumPy's (which load at page boundaries) shows in its time. The linker's own order puts the
   code compilers mark cold (.text.unlikely) and the code run once (.text.startup, .text.exit) at
   the start of .text, and the rest in the order of the object files: every refusal, error
   message or initialiser that grew anywhere moved every hot function.

   Three output sections instead:
   .text.hot   the functions marked VANTELIS_HOT_PATH (core/src/placement.hpp): the binding's
               per-call entry thunks, with all they inline, the out-of-line functions every
               call runs, and the per-call loops of the streaming classes in both builds (the
               AVX2 clones of dispatch::run_hot among them). Only .init and the procedure
               linkage table (.plt, .plt.got), which GNU ld's own script puts before .text,
               come before it, and it starts on a page that none of their code reaches. Its
               functions move only when hot code before them changes, never with the size of
               anything else (the linkage table grows with every library function first called);
   .text       everything else, in the linker's order;
   .text.rare  cold and run-once code, last, where its growth moves nothing.

   The hot code starts 192 bytes into its page: the middle of the offsets (64 to 320 bytes) at
   which the shortest IirFilter and NotchFilter calls measured fastest on the development machine;
   others cost them up to 3 % (benchmarks/README.md gives the rows). tests/test_code_placement.py
   reads that offset here. */

SECTIONS
{
  . = ALIGN(CONSTANT(MAXPAGESIZE)) + 192;
  .text.hot : { *(.text.hot .text.hot.*) }
}
INSERT BEFORE .text;

SECTIONS
{
  .text.rare :
  {
    *(.text.unlikely .text.*_unlikely .text.unlikely.*)
    *(.text.exit .text.exit.*)
    *(.text.startup .text.startup.*)
  }
}
INSERT AFTER .text;
