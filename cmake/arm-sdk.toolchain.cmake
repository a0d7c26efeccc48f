# A host's own SDK: its cross compilers and its sysroot, for building the
# plug-in alone (-DKP36_PLUGIN_ONLY=ON) with the toolchain the host's own
# programs are built with:
#   KP36_SDK_TRIPLE   the compilers' prefix (arm-linux-gnueabihf for armhf,
#                     arm-linux-gnueabi for armel, or the SDK's own)
#   KP36_SDK_BIN      the folder of the compilers (empty: found on PATH)
#   KP36_SDK_SYSROOT  the SDK's sysroot, with the JSON library's and Boost's
#                     headers (empty: the compilers' own default)
# For example:
#   cmake -S . -B build/sdk -DCMAKE_TOOLCHAIN_FILE=cmake/arm-sdk.toolchain.cmake \
#     -DKP36_SDK_TRIPLE=arm-linux-gnueabihf -DKP36_SDK_BIN=/opt/sdk/bin \
#     -DKP36_SDK_SYSROOT=/opt/sdk/sysroot -DKP36_PLUGIN_ONLY=ON
#   cmake --build build/sdk
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(KP36_SDK_TRIPLE "arm-linux-gnueabihf" CACHE STRING "Prefix of the SDK's compilers")
set(KP36_SDK_BIN "" CACHE PATH "Folder of the SDK's compilers (empty: PATH)")
set(KP36_SDK_SYSROOT "" CACHE PATH "The SDK's sysroot (empty: the compilers' default)")
set(CMAKE_LIBRARY_ARCHITECTURE ${KP36_SDK_TRIPLE})

if(KP36_SDK_BIN)
  set(kp36_sdk_prefix "${KP36_SDK_BIN}/${KP36_SDK_TRIPLE}-")
else()
  set(kp36_sdk_prefix "${KP36_SDK_TRIPLE}-")
endif()
set(CMAKE_C_COMPILER ${kp36_sdk_prefix}gcc)
set(CMAKE_CXX_COMPILER ${kp36_sdk_prefix}g++)

if(KP36_SDK_SYSROOT)
  include(${CMAKE_CURRENT_LIST_DIR}/target_sysroot.cmake)
  kp36_use_target_root(${KP36_SDK_SYSROOT} ${KP36_SDK_TRIPLE})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
