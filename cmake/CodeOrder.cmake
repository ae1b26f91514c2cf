# vantelis_link_in_code_order(<target>): links a shared library or module with code_order.ld
# (beside this file) where its linker takes the script; where it does not, warns and leaves the
# order of the code to the linker.
#
# Whether the linker takes it is learnt by linking a small library of the same kind the way the
# target is linked: with the target's own link options and linker type, and the compiler and linker
# flags of its kind and build type (the toolchain file comes along with try_compile).
# check_linker_flag would not do: it links an executable, with the executables' flags, so a
# linker chosen for modules alone (-fuse-ld=gold in CMAKE_MODULE_LINKER_FLAGS) passes it and then
# refuses the script in the module's own link. The answer is cached with all that it depends on and
# asked again when any of it changes, since a tree configured again with another linker keeps
# its cache.
function(vantelis_link_in_code_order target)
  set(script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/code_order.ld")
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "MODULE_LIBRARY")
    set(kind MODULE)
  elseif(type STREQUAL "SHARED_LIBRARY")
    set(kind SHARED)
  else()
    message(FATAL_ERROR "vantelis_link_in_code_order: ${target} is a ${type}, not a shared library or module")
  endif()

  get_target_property(link_options ${target} LINK_OPTIONS)
  get_target_property(linker_type ${target} LINKER_TYPE)
  set(inputs CMAKE_CXX_FLAGS CMAKE_${kind}_LINKER_FLAGS)
  if(CMAKE_BUILD_TYPE)
    string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
    list(APPEND inputs CMAKE_BUILD_TYPE CMAKE_CXX_FLAGS_${config} CMAKE_${kind}_LINKER_FLAGS_${config})
  endif()
  # Bracket arguments keep each value as it is, lists and generator expressions included.
  set(settings "set(VANTELIS_CHECK_KIND ${kind})\nset(VANTELIS_CODE_ORDER [==[${script}]==])\n")
  foreach(name IN LISTS inputs)
    string(APPEND settings "set(${name} [==[${${name}}]==])\n")
  endforeach()
  if(link_options)
    string(APPEND settings "set(VANTELIS_CHECK_LINK_OPTIONS [==[${link_options}]==])\n")
  endif()
  if(linker_type)
    string(APPEND settings "set(CMAKE_LINKER_TYPE [==[${linker_type}]==])\n")
  endif()
  file(SHA256 "${script}" script_hash)
  string(SHA256 key "${CMAKE_CXX_COMPILER}\n${CMAKE_TOOLCHAIN_FILE}\n${script_hash}\n${settings}")

  if(NOT "$CACHE{VANTELIS_CODE_ORDER_CHECKED}" STREQUAL key)
    message(CHECK_START "Checking that a ${kind} link takes ${script}")
    set(work "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/vantelis_code_order_check")
    file(REMOVE_RECURSE "${work}")
    file(WRITE "${work}/settings.cmake" "${settings}")
    try_compile(takes PROJECT vantelis_code_order_check
      SOURCE_DIR "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/code_order_check"
      BINARY_DIR "${work}/build"
      TARGET probe
      NO_CACHE
      CMAKE_FLAGS "-DVANTELIS_CHECK_SETTINGS=${work}/settings.cmake"
      OUTPUT_VARIABLE output)
    set(reason "")
    if(takes)
      message(CHECK_PASS "yes")
    else()
      message(CHECK_FAIL "no")
      # The linker's own words, where it printed any; the whole link is in the check's output.
      string(REGEX MATCH "[^\n]*error:[^\n]*" reason "${output}")
    endif()
    set(VANTELIS_LINKER_ORDERS_CODE ${takes} CACHE INTERNAL "whether the linker takes cmake/code_order.ld")
    set(VANTELIS_CODE_ORDER_REFUSAL "${reason}" CACHE INTERNAL "what the linker said refusing cmake/code_order.ld")
    set(VANTELIS_CODE_ORDER_CHECKED "${key}" CACHE INTERNAL "what the link the check made depended on")
  endif()

  if(VANTELIS_LINKER_ORDERS_CODE)
    target_link_options(${target} PRIVATE "LINKER:-T,${script}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${script}")
  else()
    set(said "")
    if(VANTELIS_CODE_ORDER_REFUSAL)
      set(said " (${VANTELIS_CODE_ORDER_REFUSAL})")
    endif()
    message(WARNING "the linker refuses ${script}${said}: the code of ${target} is laid out in the linker's own order")
  endif()
endfunction()
