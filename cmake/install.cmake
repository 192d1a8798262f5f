# The installed layout: binaries in bin/, read-only files under share/tessmark/, machine code
# the program loads under lib/tessmark/, and the desktop's entry, icons, metainfo and manual in
# their XDG places. The installed program never reads the build tree.

# A relative link at `link` (under the prefix) to `target` (under the prefix, or absolute).
function(tessmark_install_link link target)
  if(IS_ABSOLUTE "${target}")
    set(to "${target}")
  else()
    set(to "\${CMAKE_INSTALL_PREFIX}/${target}")
  endif()
  install(CODE "
    set(at \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${link}\")
    get_filename_component(dir \"\${CMAKE_INSTALL_PREFIX}/${link}\" DIRECTORY)
    file(RELATIVE_PATH rel \"\${dir}\" \"${to}\")
    get_filename_component(at_dir \"\${at}\" DIRECTORY)
    file(MAKE_DIRECTORY \"\${at_dir}\")
    file(REMOVE \"\${at}\")
    message(STATUS \"Installing link: \${at} -> \${rel}\")
    file(CREATE_LINK \"\${rel}\" \"\${at}\" SYMBOLIC)")
endfunction()
