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
  # the host heap of kel-probe and the benchmarks
  libgoogle-perftools-dev
  # audio and video test streams are made with Debian's encoders
  ffmpeg
  # Vulkan: loader, headers, Mesa's software device and the validation layer
  libvulkan-dev mesa-vulkan-drivers vulkan-validationlayers vulkan-tools
  spirv-headers spirv-tools glslang-tools
  # GLSL compiled in process: the emitter tests' reference modules, the benchmarks' baselines
  glslang-dev
  # GCN test shaders are assembled and compiled with LLVM
  llvm-14
  # windows in tests run on a virtual X server
  xvfb xauth
  # pad tests type keys and move the mouse on that server
  libxtst-dev
  # scripts/sanitize.sh reads the sanitizer logs with a small Python script
  python3
)
# The launcher's heading font comes from the npm registry: any npm on the PATH does, Debian's
# otherwise.
if ! command -v npm >/dev/null; then packages+=(npm); fi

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

root=$(cd "$(dirname "$0")/.." && pwd)
build=${KEL_BUILD_DIR:-$root/build}
# shellcheck source-path=SCRIPTDIR source=debian-mirror.sh
source "$root/scripts/debian-mirror.sh"

# unpack_from_suite <folder> <version> <suite> <component> <package...>
# Downloads the packages from a suite or component the machine's sources do not list, from the
# mirror they use for Debian 12, and unpacks them into <folder>/root, never installing them. The
# suite's package lists live in a private folder too, so the machine's apt state is left as it
# was. <folder>/version records what was unpacked; when it already says <version> nothing is done.
unpack_from_suite() {
  local folder=$1 version=$2 suite=$3 component=$4
  shift 4
  if [ "$(cat "$folder/version" 2>/dev/null)" = "$version" ]; then
    return 0
  fi
  local mirror
  mirror=$(debian_mirror /etc/apt) || exit 1
  local source="deb $mirror $suite $component"
  local work
  work=$(mktemp -d)
  # shellcheck disable=SC2064 # the folder is named now; an earlier call's is gone already
  trap "rm -rf '$work'" EXIT
  chmod 755 "$work"
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial"
  echo "$source" >"$work/sources.list"
  local apt_private=(-o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts=/nonexistent
                     -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache"
                     -o Debug::NoLocking=1 -o APT::Sandbox::User="$(id -un)")
  apt-get "${apt_private[@]}" -qq update
  (cd "$work" && apt-get "${apt_private[@]}" -qq download "$@")
  rm -rf "$folder"
  mkdir -p "$folder/root"
  for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$folder/root"; done
  rm -rf "$work"
  echo "$version" >"$folder/version"
}

# A second Vulkan driver for the tests: Mesa 25's software device from Debian's
# bookworm-backports, which offers sparse binding, memory budgets and newer extensions
# that Debian 12's Mesa 22 lacks. It is unpacked into the build tree, never installed, so
# the system driver stays the first one the tests run on (scripts/test.sh runs the Vulkan
# tests on both). The driver needs a newer libdrm than Debian 12's; lavapipe links nothing
# else newer.
newer_mesa=$build/mesa-backports
mesa_version=25.0.7-2~bpo12+1
if [ "$(cat "$newer_mesa/version" 2>/dev/null)" != "$mesa_version" ] || [ ! -f "$newer_mesa/lvp_icd.json" ]; then
  unpack_from_suite "$newer_mesa" "$mesa_version" bookworm-backports main \
    "mesa-vulkan-drivers=$mesa_version" "libdrm2/bookworm-backports"
  lib_dir=$newer_mesa/root/usr/lib/x86_64-linux-gnu
  sed "s#\"library_path\": *\"[^\"]*\"#\"library_path\": \"$lib_dir/libvulkan_lvp.so\"#" \
    "$newer_mesa/root/usr/share/vulkan/icd.d/lvp_icd.json" >"$newer_mesa/lvp_icd.json"
fi

# fdk-aac, the AAC decoder of the audio job manager, is in Debian 12's non-free component, which a
# stock installation does not list. Its headers and library are unpacked into the build tree, where
# CMake finds them (cmake/FindFdkAac.cmake); the build copies the library beside libkel-gpu.so.
fdk_version=2.0.2-1
unpack_from_suite "$build/fdk-aac" "$fdk_version" bookworm non-free \
  "libfdk-aac-dev=$fdk_version" "libfdk-aac2=$fdk_version"

# Oswald, the launcher's heading font, in its regular weight (400) with its licence, from the npm
# registry's @expo-google-fonts/oswald. It goes under the install root of the launcher built in
# <build>/bin, which is <build>. The package's tarball is checked against the SHA-512 recorded here.
oswald_version=0.4.2
oswald_sha512=64b07ca2ed129925938722c308741d1676ccae3f77851ae990a30b2e83eb22ce104eb3f16723b11e8278985a050acd1e7d9755d5877c9942df6a08006e55f932
fonts=$build/launcher/assets/fonts
if [ "$(cat "$fonts/Oswald.version" 2>/dev/null)" != "$oswald_version" ] ||
   [ ! -f "$fonts/Oswald.ttf" ] || [ ! -f "$fonts/OFL.txt" ]; then
  work=$(mktemp -d)
  # shellcheck disable=SC2064 # the folder is named now
  trap "rm -rf '$work'" EXIT
  # A cache of its own keeps the user's npm cache as it was.
  npm pack --loglevel=error --no-update-notifier --cache "$work/cache" --pack-destination "$work" \
    "@expo-google-fonts/oswald@$oswald_version" >/dev/null
  tarball=("$work"/*.tgz)
  if [ "${#tarball[@]}" -ne 1 ] || [ ! -f "${tarball[0]}" ] ||
     [ "$(sha512sum <"${tarball[0]}" | cut -d' ' -f1)" != "$oswald_sha512" ]; then
    echo "install-deps.sh: the npm package @expo-google-fonts/oswald@$oswald_version is not the" \
      "one recorded (SHA-512 differs); the heading font is not installed." >&2
    exit 1
  fi
  tar -xzf "${tarball[0]}" -C "$work" package/400Regular/Oswald_400Regular.ttf package/LICENSE_FONT
  mkdir -p "$fonts"
  cp "$work/package/400Regular/Oswald_400Regular.ttf" "$fonts/Oswald.ttf"
  cp "$work/package/LICENSE_FONT" "$fonts/OFL.txt"
  echo "$oswald_version" >"$fonts/Oswald.version"
  rm -rf "$work"
fi
