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

# A second Vulkan driver for the tests: Mesa 25's software device from Debian's
# bookworm-backports, which offers sparse binding, memory budgets and newer extensions
# that Debian 12's Mesa 22 lacks. It is unpacked into the build tree, never installed, so
# the system driver stays the first one the tests run on (scripts/test.sh runs the Vulkan
# tests on both). The package lists of that suite live in a private folder too.
root=$(cd "$(dirname "$0")/.." && pwd)
newer_mesa=${KEL_BUILD_DIR:-$root/build}/mesa-backports
mesa_version=25.0.7-2~bpo12+1
if [ "$(cat "$newer_mesa/version" 2>/dev/null)" != "$mesa_version" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  chmod 755 "$work"
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial"
  echo "deb http://deb.debian.org/debian bookworm-backports main" >"$work/sources.list"
  apt_private=(-o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts=/nonexistent
               -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache"
               -o Debug::NoLocking=1 -o APT::Sandbox::User="$(id -un)")
  apt-get "${apt_private[@]}" -qq update
  # The driver needs a newer libdrm than Debian 12's; lavapipe links nothing else newer.
  (cd "$work" && apt-get "${apt_private[@]}" -qq download \
    "mesa-vulkan-drivers=$mesa_version" "libdrm2/bookworm-backports")
  rm -rf "$newer_mesa"
  mkdir -p "$newer_mesa/root"
  for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$newer_mesa/root"; done
  lib_dir=$newer_mesa/root/usr/lib/x86_64-linux-gnu
  sed "s#\"library_path\": *\"[^\"]*\"#\"library_path\": \"$lib_dir/libvulkan_lvp.so\"#" \
    "$newer_mesa/root/usr/share/vulkan/icd.d/lvp_icd.json" >"$newer_mesa/lvp_icd.json"
  echo "$mesa_version" >"$newer_mesa/version"
fi
