#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the tools need.
# Safe to run again; does nothing when all packages are present.
set -euo pipefail
packages=(
  build-essential cmake ninja-build g++-multilib python3
  googletest libbenchmark-dev liblzma-dev
  clang lld libclang-rt-14-dev
  libcli11-dev nlohmann-json3-dev libpng-dev libjpeg62-turbo-dev  # fwcfg: command line, JSON, badge images
  libpng-dev:i386 libjpeg62-turbo-dev:i386
  libssl-dev libssl-dev:i386  # fwcfg: SHA-256 (libcrypto) of the save journal
  uefitool-cli ovmf ovmf-ia32 qemu-system-x86 mtools libjpeg-turbo-progs
  liblzma-dev:i386
  chromium  # fwcfg report: the HTML page rendered headless in the tool tests
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "setup: installing ${missing[*]}"
  # The 32-bit build links Debian's i386 libraries.
  dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
