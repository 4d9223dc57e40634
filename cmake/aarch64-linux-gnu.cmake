# Cross build for the appliance (64-bit ARM Linux) with Debian's cross
# compiler and the arm64 libraries of Debian multiarch (scripts/deps.sh shipped
# installs both). Test programs built here run under the user-mode emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Only the arm64 package descriptions: the host's would name x86-64 archives.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# ctest and test discovery run the test programs through qemu-user, so no
# binfmt_misc registration is needed.
find_program(UPDATER_AARCH64_EMULATOR qemu-aarch64-static)
if(UPDATER_AARCH64_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${UPDATER_AARCH64_EMULATOR}")
endif()
