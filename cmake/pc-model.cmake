# The PC model (platform/pc) as a library, the same in the host's build and
# the Windows cross build: the UARTs, the 8259, the bus, the vector table and
# interrupt flag, the BIOS data and the tick clock.  It includes no host
# header; it sees its own folder and the seam (platform/pc/seam).
get_filename_component(wp_pc_model_top ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
add_library(wp_pc_model STATIC
  ${wp_pc_model_top}/platform/pc/cpu.cpp
  ${wp_pc_model_top}/platform/pc/pic8259.cpp
  ${wp_pc_model_top}/platform/pc/uart8250.cpp
  ${wp_pc_model_top}/platform/pc/bus.cpp
  ${wp_pc_model_top}/platform/pc/bios.cpp
  ${wp_pc_model_top}/platform/pc/clock.cpp)
target_include_directories(wp_pc_model
  PUBLIC ${wp_pc_model_top}/platform
  PRIVATE ${wp_pc_model_top}/platform/pc ${wp_pc_model_top}/platform/pc/seam)
