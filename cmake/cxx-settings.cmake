# SPDX-License-Identifier: MIT
# The C++ every build of these sources uses, the host's and the Windows
# cross build alike: C++17 without compiler extensions, warnings on, and
# RelWithDebInfo unless a build type is asked for.
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()
add_compile_options(-Wall -Wextra)
