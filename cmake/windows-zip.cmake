# SPDX-License-Identifier: MIT
# The Windows release, reached from the top-level build folder:
#   cmake --build build --target windows-zip
# makes build/windows/waypoints-VERSION-windows-x64.zip with the Windows
# build's own CPack configuration (platform/win/CMakeLists.txt).
if(TARGET wp_windows)
  add_custom_target(windows-zip
    COMMAND ${CMAKE_COMMAND} --build ${WP_WINDOWS_DIR} --target windows-zip
    DEPENDS wp_windows
    COMMENT "The Windows release zip in ${WP_WINDOWS_DIR}"
    VERBATIM)
endif()
