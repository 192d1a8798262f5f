# Precompiled headers for the heavy includes from outside the tree (the standard library,
# nlohmann/json, cpp-httplib, GoogleTest), built once per flag set and reused by every
# target of that set. Our own headers stay out: an edit to one of them must not invalidate
# every object, nor every compiler-cache entry of another clone.
option(TESSMARK_PCH "Reuse precompiled headers of the common outside includes" ON)

set(TESSMARK_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib>
  <cstring> <deque> <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex>
  <optional> <set> <span> <sstream> <string> <string_view> <thread> <unordered_map>
  <unordered_set> <utility> <variant> <vector>
  <nlohmann/json.hpp>)

# A target that only compiles the precompiled header of `headers` with the flags it gets.
function(tessmark_pch_target name)
  set(anchor ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  file(CONFIGURE OUTPUT ${anchor} CONTENT "// Compiles the shared precompiled header.\n")
  add_library(${name} OBJECT ${anchor})
  target_precompile_headers(${name} PRIVATE ${ARGN})
endfunction()

# Every C++ target below `dir` reuses one of the shared headers, unless it has its own: the
# test executables (those linking GoogleTest) the tests' one, the other test helpers none,
# everything else the general one.
function(tessmark_reuse_pch dir)
  tessmark_compiled_targets(${dir} targets)
  foreach(target ${targets})
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    if(own OR reused OR NOT sources)
      continue()
    endif()
    get_target_property(source_dir ${target} SOURCE_DIR)
    get_target_property(links ${target} LINK_LIBRARIES)
    if(NOT source_dir MATCHES "^${PROJECT_SOURCE_DIR}/tests(/|$)")
      target_precompile_headers(${target} REUSE_FROM tessmark_pch_cxx)
    elseif(links MATCHES "GTest::")
      target_precompile_headers(${target} REUSE_FROM tessmark_pch_tests)
    endif()
  endforeach()
endfunction()
