#!/usr/bin/env bash
# Installs what building and testing need, for x86_64 and for armhf
# (Debian packages; multiarch for the armhf libraries). Idempotent: only
# missing packages are installed.
#
#   bash scripts/setup.sh            everything: builds, tests, cross, fuzz, valgrind, packages,
#                                    and the ARM build roots (scripts/build-root.sh)
#   bash scripts/setup.sh --demo     only what the demo builds with (the plug-in and kp36ctl)
#   bash scripts/setup.sh --package  only what scripts/package.sh needs (both architectures)
set -euo pipefail

# kp36ctl and the plug-in, natively: compiler, CMake with Ninja (the presets'
# generator), the JSON library, Boost's headers, libmodbus, cpp-httplib (the
# tests' HTTP client; serve's front is its own), libsystemd and zlib (gzip
# answers) of `kp36ctl serve`, dpkg-buildflags (the build's
# hardening flags) and help2man (the manual page).
demo_packages=(
  build-essential cmake ninja-build pkg-config git dpkg-dev
  libjsoncpp-dev libboost-dev libmodbus-dev libcpp-httplib-dev libsystemd-dev help2man
  zlib1g-dev
)
# The packages of every architecture: the demo's, the cross compiler with the
# armhf libraries, and qemu-user (help2man runs the armhf kp36ctl); the
# released ARM plug-ins come from the Debian 11 root (build-root.sh installs
# debootstrap) and are packaged with this machine's ARM binutils.
package_packages=(
  "${demo_packages[@]}" file
  g++-arm-linux-gnueabihf binutils-arm-linux-gnueabi qemu-user
  libjsoncpp-dev:armhf libboost-dev:armhf libmodbus-dev:armhf libcpp-httplib-dev:armhf
  libsystemd-dev:armhf zlib1g-dev:armhf
)

# cmake-format: the format stage's check of the CMake files.
# python3-serial-asyncio: Debian's pymodbus imports it (and serial) in its server
# module but only recommends it, and recommends are not installed here.
native_packages=(
  build-essential cmake ninja-build cmake-format pkg-config git
  libjsoncpp-dev libboost-dev libboost-date-time-dev libgtest-dev libbenchmark-dev libmodbus-dev
  clang clang-format libclang-rt-14-dev valgrind mbpoll python3-pymodbus python3-serial-asyncio
  libcpp-httplib-dev prometheus chromium python3 fonts-wqy-microhei wrk dpkg-dev file
  libsystemd-dev help2man lintian man-db bash-completion systemd gdb zlib1g-dev
)
# armhf multiarch; armel builds against a root of its own (build-root.sh).
armhf_packages=(
  g++-arm-linux-gnueabihf g++-arm-linux-gnueabi qemu-user
  libjsoncpp-dev:armhf libboost-dev:armhf libboost-date-time-dev:armhf libgtest-dev:armhf
  libmodbus-dev:armhf libcpp-httplib-dev:armhf libsystemd-dev:armhf
  zlib1g-dev:armhf
)

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi

wanted=("${native_packages[@]}" "${armhf_packages[@]}")
if [[ ${1:-} == --demo ]]; then
  wanted=("${demo_packages[@]}")
elif [[ ${1:-} == --package ]]; then
  wanted=("${package_packages[@]}")
fi
if [[ ${1:-} != --demo ]] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  "${sudo_cmd[@]}" dpkg --add-architecture armhf
fi

missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if [[ ${#missing[@]} -gt 0 ]]; then
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends \
    "${missing[@]}"
fi

# The Debian 11 build root of the released ARM plug-ins and Debian 12's armel
# root: made once, then reused.
if [[ ${1:-} != --demo ]]; then
  bash "$(dirname "$0")/build-root.sh" ensure
fi
