# The hardening Debian builds its own packages with (dpkg-buildflags with
# hardening=+all): stack protector, fortified C library calls, control-flow
# protection, a position-independent executable, and relocations made
# read-only before main runs (relro with now).
#
#   modprep_harden(target)
#
# adds them to `target` when MODPREP_HARDENING is on (the release preset,
# and so the package, turns it on). Each flag is added only where the
# compiler or the linker accepts it, so that any compiler still builds; none
# of them turns a warning into an error.

option(MODPREP_HARDENING "Build modprep with the hardening flags of Debian's own packages" OFF)

if(MODPREP_HARDENING)
  include(CheckCXXCompilerFlag)
  include(CheckLinkerFlag)
  include(CheckPIESupported)
  check_cxx_compiler_flag(-fstack-protector-strong MODPREP_HAVE_STACK_PROTECTOR)
  check_cxx_compiler_flag(-fcf-protection MODPREP_HAVE_CF_PROTECTION)
  check_linker_flag(CXX "LINKER:-z,relro,-z,now" MODPREP_HAVE_RELRO_NOW)
  # Sets CMAKE_CXX_LINK_PIE_SUPPORTED: whether -pie reaches the link of an
  # executable whose POSITION_INDEPENDENT_CODE is on.
  check_pie_supported(LANGUAGES CXX)
endif()

function(modprep_harden target)
  if(NOT MODPREP_HARDENING)
    return()
  endif()
  if(MODPREP_HAVE_STACK_PROTECTOR)
    target_compile_options(${target} PRIVATE -fstack-protector-strong)
  endif()
  if(MODPREP_HAVE_CF_PROTECTION)
    target_compile_options(${target} PRIVATE -fcf-protection)
  endif()
  # The C library checks these calls only in an optimised build (and warns
  # in one that is not). Any level given by the builder's flags is replaced,
  # not redefined.
  target_compile_options(${target} PRIVATE
                         $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL EXECUTABLE AND MODPREP_HAVE_RELRO_NOW)
    target_link_options(${target} PRIVATE "LINKER:-z,relro,-z,now")
  endif()
endfunction()
