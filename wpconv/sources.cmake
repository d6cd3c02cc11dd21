# SPDX-License-Identifier: MIT
# wpconv's sources, once, for every build that makes it or tests its parts:
# wp_conv_sources, the converter without its XML parser and without the
# sentences it shares with vreceiver (sentence/); wp_conv_expat, the
# parser on Linux (expat).  Another parser (xml_reader.h says what it must
# do) is listed in place of wp_conv_expat by the build that uses it.
get_filename_component(wp_conv_dir ${CMAKE_CURRENT_LIST_DIR} ABSOLUTE)
set(wp_conv_sources
  ${wp_conv_dir}/names.cpp
  ${wp_conv_dir}/name_table.cpp
  ${wp_conv_dir}/lines.cpp
  ${wp_conv_dir}/gpx.cpp
  ${wp_conv_dir}/document.cpp
  ${wp_conv_dir}/fixes.cpp
  ${wp_conv_dir}/xml_stop.cpp)
set(wp_conv_expat ${wp_conv_dir}/xml_expat.cpp)
# The program: its command line, its files and messages, and one file for
# each command; its input and output on a POSIX host (wp_conv_files;
# files_win.cpp on Windows).
set(wp_conv_files ${wp_conv_dir}/files.cpp)
set(wp_conv_program
  ${wp_conv_dir}/main.cpp
  ${wp_conv_dir}/messages.cpp
  ${wp_conv_dir}/waypoint_lines.cpp
  ${wp_conv_dir}/reading.cpp
  ${wp_conv_dir}/to_lines.cpp
  ${wp_conv_dir}/to_gpx.cpp
  ${wp_conv_dir}/check.cpp)
