#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12 (run as root; a
# no-op when everything is there already).
set -euo pipefail
pkgs=(g++ cmake ninja-build pkg-config zlib1g-dev libbz2-dev liblzma-dev libzstd-dev librpm-dev
      python3 python3-dev python3-pytest libgtest-dev libgmock-dev libdivsufsort-dev
      rpm cpio xorriso genisoimage gzip bzip2 xz-utils zstd time clang-14 libclang-rt-14-dev
      nlohmann-json3-dev slurm-wlm munge)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages: ${missing[*]} (run as root to install)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
