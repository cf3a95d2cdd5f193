# Toolchain of the prebuilt binaries (scripts/prebuild.js): zig's clang for
# one target and glibc version, through the wrapper scripts that
# scripts/cross.js writes, and the static libraries it built for that target.
#   -DVEVOD_CROSS_BIN=DIR       the folder holding cc, c++, ar and ranlib
#   -DVEVOD_CROSS_PREFIX=DIR    the libraries' prefix (include/, lib/)
#   -DVEVOD_CROSS_PROCESSOR=CPU x86_64 or aarch64
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${VEVOD_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${VEVOD_CROSS_BIN}/cc)
set(CMAKE_CXX_COMPILER ${VEVOD_CROSS_BIN}/c++)
set(CMAKE_AR ${VEVOD_CROSS_BIN}/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VEVOD_CROSS_BIN}/ranlib CACHE FILEPATH "")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VEVOD_CROSS_BIN VEVOD_CROSS_PREFIX
  VEVOD_CROSS_PROCESSOR)

# Libraries and headers come from the prefix alone, never from the build
# machine's /usr; programs (node, for the embedded scripts) from the machine.
set(CMAKE_FIND_ROOT_PATH ${VEVOD_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_C_FLAGS_INIT "-isystem ${VEVOD_CROSS_PREFIX}/include")
# zig's C++ library is libc++ 16, whose std::string members (push_back,
# append) are extern templates compiled once into the library, so no call
# to them is inlined; the JSON writers call them per character, and ran at
# 0.6 times the speed of the g++ build on large trees. Instantiated here
# and inlined more eagerly, they run at 0.85 to 0.9 of it (bench/codec/ab.js).
set(CMAKE_CXX_FLAGS_INIT
  "-isystem ${VEVOD_CROSS_PREFIX}/include -D_LIBCPP_DISABLE_EXTERN_TEMPLATE -mllvm -inline-threshold=600")

# What the project's link options branch on (zig's linker driver differs).
set(VEVOD_ZIG ON)
