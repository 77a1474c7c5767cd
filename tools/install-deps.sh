#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demonstration need,
# but only those that are missing. Usage: install-deps.sh [native|all]
#   native  the x86-64 build and its tools (demonstration)
#   all     also the armhf cross toolchain, armhf libraries and qemu-arm (tests)
set -euo pipefail
scope=${1:-all}

native=(cmake ninja-build g++ clang libclang-rt-14-dev python3 pkg-config
        libbz2-dev libelf-dev libuv1-dev libdw-dev
        libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev binutils
        librelp-dev rsyslog rsyslog-relp chromium
        debuginfod libdebuginfod1)
cross=(g++-arm-linux-gnueabihf qemu-user
       libbz2-dev:armhf libelf-dev:armhf libuv1-dev:armhf libdw-dev:armhf
       libgtest-dev:armhf libgmock-dev:armhf libc6:armhf libstdc++6:armhf)

want=("${native[@]}")
if [ "$scope" = all ]; then
    if ! dpkg --print-foreign-architectures | grep -qx armhf; then
        dpkg --add-architecture armhf
        need_update=1
    fi
    want+=("${cross[@]}")
fi

missing=()
for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js and npm check the trace tools' Trace Event output (and Chromium
# opens it in speedscope); a Node.js of
# another origin that brings its own npm will do.
command -v node >/dev/null && command -v npm >/dev/null || missing+=(nodejs npm)
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
