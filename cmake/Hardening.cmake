# The hardening Debian builds its packages with (dpkg-buildflags): stack protector, fortified
# libc calls, full RELRO and immediate binding. Fortified calls need optimization, and the
# sanitizer build checks memory its own way, so optimized builds without sanitizers get them.
option(LUMO_HARDENING "Build with Debian's hardening flags (optimized builds)" ON)
if(LUMO_HARDENING AND NOT LUMO_SANITIZE)
  include(CheckCXXCompilerFlag)
  foreach(flag IN ITEMS -fstack-protector-strong -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "LUMO_HAS${flag}" var)
    check_cxx_compiler_flag(${flag} ${var})
    if(${var})
      add_compile_options(${flag})
    endif()
  endforeach()
  set(optimized $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
  add_compile_options($<${optimized}:-U_FORTIFY_SOURCE> $<${optimized}:-D_FORTIFY_SOURCE=2>)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
