# The shipped form of the updater: one statically linked executable (glibc,
# libstdc++, libsodium and json-c archives linked in), stripped, that loads
# nothing at run time. The new release's updater runs on the old release's
# system, whose shared libraries may be older or missing.
#
# Included before the libraries are looked up: with UPDATER_STATIC, the
# libraries pkg-config names are taken as their static archives and every
# program of the build is linked statically (test programs too, so that the
# cross build's tests run under qemu-user without an arm64 library tree).
option(UPDATER_STATIC "Link statically and strip the updater (the shipped form)" OFF)

if(UPDATER_STATIC)
  if(UPDATER_SANITIZE)
    message(FATAL_ERROR "UPDATER_STATIC and UPDATER_SANITIZE exclude each other: the sanitizers need shared runtimes")
  endif()
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  add_link_options(-static)
endif()

# The updater program itself is stripped in the shipped form, and its link
# fails on glibc's warnings about static use of functions that load shared
# libraries at run time (name service lookups such as getpwnam or
# getaddrinfo, dlopen): the old system may not have the matching ones.
function(updater_shipped_form target)
  if(UPDATER_STATIC)
    target_link_options(${target} PRIVATE -s -Wl,--fatal-warnings)
  endif()
endfunction()
