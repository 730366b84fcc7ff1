# A fully static modprep, for systems that have no package of it or cannot
# take one (SteamOS, with its read-only root): it needs no shared library, no
# loader, no /etc and no locale files, so one file copied to ~/.local/bin runs
# on any x86-64 Linux.
#
#   modprep_link_static(target)
#
# links `target` with -static and strips it (symbols, .comment and .note)
# right after the link, so that the file the tests run is the file that
# ships. The static preset turns MODPREP_STATIC on for modprep itself; the
# tests link a static twin of it in every build they can (tests/).
#
# Hardening is that of modprep_harden() but for the position-independent
# executable: a static PIE carries a dynamic section and a relocator of its
# own, and the point here is a binary with neither. Relocations are still
# made read-only (the C library applies the binary's RELRO segment at start).
#
# Linker warnings are errors here: the C library marks the calls that need
# its shared parts at run time (getpwnam, dlopen, iconv and the like) with a
# warning at a static link, and a binary that made one would fail, without
# /etc or those parts, on the machines it is for.

option(MODPREP_STATIC "Link modprep fully static and stripped" OFF)

function(modprep_link_static target)
  # Over modprep_harden()'s POSITION_INDEPENDENT_CODE: -static with -pie
  # would ask the compiler driver for a static PIE.
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_link_options(${target} PRIVATE -static LINKER:--fatal-warnings)
  add_custom_command(TARGET ${target} POST_BUILD
                     COMMAND ${CMAKE_STRIP} --strip-all --remove-section=.comment
                             --remove-section=.note $<TARGET_FILE:${target}>
                     VERBATIM)
endfunction()
