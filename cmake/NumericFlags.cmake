# The floating-point rules of every target compiled from the core (the module, the C++ unit tests,
# the kernel probe, the linear-algebra benchmark probe): results reproducible to the bit, so no
# contraction of a*b+c into a fused multiply-add and no fast-math, spelled for each compiler.
# Include this file and link `vantelis::numeric`; it also puts the core headers on the include path.
if(NOT TARGET vantelis_numeric)
  add_library(vantelis_numeric INTERFACE)
  add_library(vantelis::numeric ALIAS vantelis_numeric)
  target_compile_features(vantelis_numeric INTERFACE cxx_std_20)
  target_include_directories(vantelis_numeric INTERFACE ${CMAKE_CURRENT_LIST_DIR}/../core/src)
  if(MSVC)
    # precise: no reassociation and, since Visual Studio 2022, no contraction either.
    target_compile_options(vantelis_numeric INTERFACE /fp:precise)
  else()
    target_compile_options(vantelis_numeric INTERFACE -ffp-contract=off -fno-fast-math)
  endif()
  # GCC notes that a four-double vector changes the calling convention without AVX; the core's
  # live only inside always-inlined lane helpers and the AVX2 clones, never across a call.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(vantelis_numeric INTERFACE -Wno-psabi)
  endif()
endif()
