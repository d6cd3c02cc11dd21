#!/bin/sh
# SPDX-License-Identifier: MIT
# Install what building and testing need on a fresh Debian machine.
set -e
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
$SUDO apt-get update -qq
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
  g++ g++-multilib cmake make lld python3 python3-hypothesis \
  libexpat1-dev libicu-dev \
  clang libclang-rt-14-dev \
  dosbox xvfb xdotool \
  qemu-system-x86 linux-image-amd64 busybox-static cpio \
  g++-mingw-w64-x86-64 wine64 \
  debhelper lintian \
  strace \
  </dev/null
