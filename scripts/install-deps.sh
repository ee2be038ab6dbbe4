#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what a fresh Debian 12 machine lacks for building and testing every target: compilers,
# CMake, Ninja, GoogleTest, Google Benchmark, clang for the fuzz target, the mingw-w64 i686 and
# x86_64 compilers and Wine with its 32-bit and 64-bit parts; ZeroMQ and gnuplot for the network
# benchmark; pkg-config, dpkg-dev, lintian, man-db and file for the install and package checks;
# llvm and lld (llvm-dlltool, lld-link) for the MSVC-style import libraries and their check;
# iproute2 and nftables for the network-fault test; OpenSSL (libssl-dev, and the openssl command
# for the tlsnet tests' certificates); abigail-tools (abidw, abidiff) for the ABI gate;
# g++-aarch64-linux-gnu and qemu-user for the 64-bit ARM Linux build and its tests; clang-tidy-14
# and clang-tools-14 (analyze-build, the static analyzer) for the static analysis. Packages
# already present are left alone.
set -euo pipefail
packages=(cmake ninja-build g++ make googletest libgtest-dev libbenchmark-dev clang libclang-rt-14-dev
          g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32:i386 util-linux
          g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64
          libzmq3-dev gnuplot-nox pkg-config dpkg-dev lintian man-db file llvm lld iproute2 nftables
          libssl-dev openssl abigail-tools
          g++-aarch64-linux-gnu qemu-user clang-tidy-14 clang-tools-14)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
if ! dpkg --print-foreign-architectures | grep -qx i386; then $SUDO dpkg --add-architecture i386; fi
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
