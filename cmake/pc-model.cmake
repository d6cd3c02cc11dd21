# SPDX-License-Identifier: MIT
# The PC model (platform/pc) as a library, the same in the host's build and
# the Windows cross build.  It includes no host header; it sees its own
# folder and the seam (platform/pc/seam).
include(${CMAKE_CURRENT_LIST_DIR}/sources.cmake)
add_library(wp_pc_model STATIC ${WP_PC_MODEL_SOURCES})
target_include_directories(wp_pc_model
  PUBLIC ${wp_top}/platform
  PRIVATE ${wp_top}/platform/pc ${wp_top}/platform/pc/seam)
