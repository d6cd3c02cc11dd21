# SPDX-License-Identifier: MIT
# The source list of each component, written once: the host build, the
# Windows cross build, the MS-DOS build and the fuzz targets all take their
# sources from here.  Paths are absolute, so that any of those builds may
# include this file from wherever it stands.
get_filename_component(wp_top ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

# The serial port driver (serial/).
set(WP_SERIAL_SOURCES ${wp_top}/serial/serial.cpp)

# The PC model (platform/pc): the processor, the I/O bus with the UARTs and
# the 8259 on it, the vector table and BIOS data, and the tick clock.
set(WP_PC_MODEL_SOURCES
  ${wp_top}/platform/pc/cpu.cpp
  ${wp_top}/platform/pc/io_bus.cpp
  ${wp_top}/platform/pc/bios.cpp
  ${wp_top}/platform/pc/clock.cpp)

# Text streams in the DOS convention over a backend's raw handles, for MS-DOS
# and the hosts alike (platform/common).
set(WP_TEXT_STREAM_SOURCES ${wp_top}/platform/common/stream.cpp ${wp_top}/platform/common/format.cpp)

# Why a serial port cannot be used, for every host: the causes and their
# messages (platform/common).
set(WP_PORT_FAILURE_SOURCES ${wp_top}/platform/common/port_failure.cpp)

# A host terminal's text: the PC's glyphs and a terminal's key sequences.
set(WP_CP437_SOURCES ${wp_top}/platform/common/cp437.cpp)
set(WP_KEYS_SOURCES ${wp_top}/platform/common/keys.cpp)

# The POSIX host beneath the model (platform/posix).
set(WP_HOST_POSIX_SOURCES
  ${WP_PORT_FAILURE_SOURCES}
  ${wp_top}/platform/posix/process.cpp
  ${wp_top}/platform/posix/console.cpp
  ${wp_top}/platform/posix/files.cpp
  ${wp_top}/platform/posix/idle_wait.cpp
  ${wp_top}/platform/posix/tty_line.cpp
  ${wp_top}/platform/posix/tty_receive.cpp
  ${wp_top}/platform/posix/tty_device.cpp
  ${wp_top}/platform/posix/tty_open.cpp
  ${wp_top}/platform/posix/wake.cpp)

# The Windows console's key mapping (platform/win), which knows no Windows
# header: built into the Windows host and tested natively.
set(WP_WIN_KEYS_SOURCES ${wp_top}/platform/win/win_keys.cpp)
