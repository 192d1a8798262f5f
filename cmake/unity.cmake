# Batched ("unity") compilation: each target's C++ sources are compiled a few at a time as one
# translation unit, so the headers they share are parsed, instantiated and optimised once per
# batch instead of once per file. Most of a build's time went there, not into our own code.
# CMake's own UNITY_BUILD names the sources by absolute path, which would give every clone its
# own compiler-cache keys; these batches name them relative to the batch file, the same in
# every clone that builds into build/.
# A source that cannot share a translation unit sets SKIP_UNITY_BUILD_INCLUSION; a target
# that must compile file by file sets TESSMARK_UNITY to OFF.
option(TESSMARK_UNITY "Compile each target's sources in batches" ON)
set(TESSMARK_UNITY_BATCH 8 CACHE STRING "Sources per batch")

# Sources that give a file-local helper the name of another one in their target (the
# compiler refuses most such pairs, but an overload of a different signature would be
# picked silently), or whose names a neighbour's using-declaration makes ambiguous; each
# compiles on its own until the names differ. tests/lan_sync/file_transfer_test.cpp defines
# its own testing::TempDir. tests/testing/: compiled into many test executables
# alike, so one compiler-cache entry serves them all.
set(TESSMARK_UNITY_APART
  src/lan_sync/session/worker.cpp
  tests/desktop/settings_dialog/shortcut_reference_desktop_test.cpp
  tests/lan_sync/change_checks_test.cpp
  tests/lan_sync/file_transfer_test.cpp
  tests/testing/ipc_session.cpp
  tests/testing/process.cpp
  tests/testing/text_render.cpp
)

function(tessmark_unity_target target)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  get_target_property(sources ${target} SOURCES)
  set(batched "")
  set(kept "")
  foreach(source ${sources})
    if(source MATCHES "^\\$<")
      list(APPEND kept ${source})
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
    get_source_file_property(skip ${path} DIRECTORY ${source_dir} SKIP_UNITY_BUILD_INCLUSION)
    file(RELATIVE_PATH from_root ${PROJECT_SOURCE_DIR} ${path})
    if(from_root IN_LIST TESSMARK_UNITY_APART)
      set(skip ON)
    endif()
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${path} NORMALIZE in_tree)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${path} NORMALIZE generated)
    if(path MATCHES "\\.cpp$" AND in_tree AND NOT generated AND NOT skip)
      list(APPEND batched ${path})
    else()
      list(APPEND kept ${source})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES batched)
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  # Batches as even as the count allows, in name order, so they stay put between builds.
  list(SORT batched)
  math(EXPR batches "(${count} + ${TESSMARK_UNITY_BATCH} - 1) / ${TESSMARK_UNITY_BATCH}")
  set(dir ${binary_dir}/unity)
  set(unity_sources "")
  foreach(index RANGE 1 ${batches})
    set(content_${index} "// Generated: these sources compile as one translation unit.\n")
  endforeach()
  set(position 0)
  foreach(path ${batched})
    math(EXPR index "${position} * ${batches} / ${count} + 1")
    file(RELATIVE_PATH relative ${dir} ${path})
    string(APPEND content_${index} "#include \"${relative}\"\n")
    math(EXPR position "${position} + 1")
  endforeach()
  foreach(index RANGE 1 ${batches})
    set(file ${dir}/${target}_${index}.cpp)
    file(CONFIGURE OUTPUT ${file} CONTENT "${content_${index}}" @ONLY)
    list(APPEND unity_sources ${file})
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${unity_sources})
endfunction()

function(tessmark_unity dir)
  tessmark_compiled_targets(${dir} targets)
  foreach(target ${targets})
    get_target_property(wanted ${target} TESSMARK_UNITY)
    if(NOT wanted STREQUAL "OFF")
      tessmark_unity_target(${target})
    endif()
  endforeach()
endfunction()
