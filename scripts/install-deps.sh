#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: apt-get skips what is already installed, and the package
# lists are refreshed only when a package is missing.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config
  # test and benchmark frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries of the runtime and the GPU library
  libfmt-dev libboost-dev libxxhash-dev robin-map-dev libxbyak-dev libzydis-dev
  libtbb-dev nlohmann-json3-dev libstb-dev libimgui-dev libsdl2-dev
  libavcodec-dev libavutil-dev libswresample-dev libswscale-dev
  # audio and video test streams are made with Debian's encoders
  ffmpeg
  # Vulkan: loader, headers, Mesa's software device and the validation layer
  libvulkan-dev mesa-vulkan-drivers vulkan-validationlayers vulkan-tools
  spirv-headers spirv-tools glslang-tools
  # benchmarks compile their GLSL baselines in process
  glslang-dev
  # GCN test shaders are assembled and compiled with LLVM
  llvm-14
  # windows in tests run on a virtual X server
  xvfb xauth
  # pad tests type keys and move the mouse on that server
  libxtst-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
