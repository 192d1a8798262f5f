# Picks the platform backend; the only CMake file that asks which OS this is.
# src/platform/ builds tessmark_platform_${TESSMARK_PLATFORM} and names it tessmark_platform.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  message(FATAL_ERROR "Tessmark builds on Linux (X11) only")
endif()
set(TESSMARK_PLATFORM linux)
