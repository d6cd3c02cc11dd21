# SPDX-License-Identifier: MIT
# wprecv's received byte, laid out together.  At a line's pace each byte
# wakes the program after others have had the processor, so the cache lines
# and pages its path touches come from memory again; spread over the
# program, the driver, the model and the host they were some 110 lines in 22
# pages a byte (94 in 14 so laid out), and that, more than the instructions,
# was its cost beside cat's.  platform/posix/hot_path.order (made by
# bench/hot_path.py) lists those functions and variables; lld links them in
# that order, each in a section of its own.  Calls into the C library go
# through its GOT entry, with no PLT stub between (four lines fewer).  The
# names are those of an optimized build, so a Debug or sanitizer build is
# linked as it comes.
set(WP_HOT_PATH AUTO CACHE STRING "Link wprecv's received byte's path together: ON, OFF or AUTO (needs lld)")
set(WP_HOT_PATH_USED FALSE)
if(NOT WP_SANITIZE AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug" AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" WP_HAVE_LLD)
  wp_part(WP_HOT_PATH "${WP_HAVE_LLD}" "wprecv's layout" "lld was not found (apt-get install lld)")
  set(WP_HOT_PATH_USED ${WP_HOT_PATH_BUILT})
endif()

# wp_hot_path(PROGRAM LIBRARIES...): link PROGRAM with the order, when it
# is used, its own code and that of the LIBRARIES it runs compiled for it.
function(wp_hot_path target)
  if(WP_HOT_PATH_USED)
    foreach(t ${target} ${ARGN})
      target_compile_options(${t} PRIVATE -ffunction-sections -fdata-sections -fno-plt)
    endforeach()
    set(order ${PROJECT_SOURCE_DIR}/platform/posix/hot_path.order)
    target_link_options(${target} PRIVATE -fuse-ld=lld -Wl,--symbol-ordering-file=${order})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${order})
  endif()
endfunction()
