# The desktop's view of the application: its entry with actions, the icon at the usual sizes
# (drawn from the one SVG at build time), the AppStream metainfo and the manual page.
set(TESSMARK_DESKTOP_DIR ${PROJECT_SOURCE_DIR}/resources/desktop)
set(TESSMARK_APP_ID io.tessmark.Tessmark)
install(TARGETS tessmark tessmark-ipc RUNTIME DESTINATION bin)
install(FILES ${TESSMARK_DESKTOP_DIR}/${TESSMARK_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${TESSMARK_DESKTOP_DIR}/${TESSMARK_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${TESSMARK_DESKTOP_DIR}/tessmark.svg DESTINATION share/icons/hicolor/scalable/apps)

find_program(TESSMARK_RSVG rsvg-convert REQUIRED)
set(icon_pngs)
foreach(size 16 22 24 32 48 64 128 256)
  set(png ${CMAKE_BINARY_DIR}/icons/${size}x${size}/tessmark.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}x${size}
    COMMAND ${TESSMARK_RSVG} -w ${size} -h ${size} -o ${png} ${TESSMARK_DESKTOP_DIR}/tessmark.svg
    DEPENDS ${TESSMARK_DESKTOP_DIR}/tessmark.svg VERBATIM)
  list(APPEND icon_pngs ${png})
  install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()

set(man_pages)
foreach(page tessmark tessmark-ipc)
  set(man_page ${CMAKE_BINARY_DIR}/man/${page}.1.gz)
  add_custom_command(OUTPUT ${man_page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND sh -c "gzip -9n < '${TESSMARK_DESKTOP_DIR}/${page}.1' > '${man_page}'"
    DEPENDS ${TESSMARK_DESKTOP_DIR}/${page}.1 VERBATIM)
  list(APPEND man_pages ${man_page})
  install(FILES ${man_page} DESTINATION share/man/man1)
endforeach()

# What Debian asks of every package's documentation folder.
set(doc_changelog ${CMAKE_BINARY_DIR}/doc/changelog.gz)
add_custom_command(OUTPUT ${doc_changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/doc
  COMMAND sh -c "gzip -9n < '${TESSMARK_DESKTOP_DIR}/changelog' > '${doc_changelog}'"
  DEPENDS ${TESSMARK_DESKTOP_DIR}/changelog VERBATIM)
install(FILES ${doc_changelog} ${TESSMARK_DESKTOP_DIR}/copyright DESTINATION share/doc/tessmark)
add_custom_target(tessmark_desktop_files ALL DEPENDS ${icon_pngs} ${man_pages} ${doc_changelog})
install(FILES ${TESSMARK_DESKTOP_DIR}/lintian-overrides DESTINATION share/lintian/overrides RENAME tessmark)
