#!/usr/bin/env bash
# Oskadi Flash: set up, build and run on Debian 12.
#   ./build.sh run     install what is missing, build, start the program
#   ./build.sh test    install what is missing, build with sanitizers, run every test
#   ./build.sh demo    the same as run, with one simulated DfuSe device attached
#   ./build.sh bench   install what is missing, build optimised, run the benchmarks
#   ./build.sh deb     build the release tree and make the Debian package oskadi-flash_VERSION_ARCH.deb
#   ./build.sh deb-test  the same, then install it with apt, check it and remove it (root, or sudo)
#   ./build.sh windows cross-build both programs for Windows into build/windows/OskadiFlash
#   ./build.sh windows-test  the same with the tests that run on Windows, and run them, the window
#                            and the installer under wine
set -euo pipefail
cd "$(dirname "$0")"
top=$PWD

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
  dpkg-dev libssl-dev openssl zlib1g-dev libusb-1.0-0-dev
  qt6-base-dev qt6-qpa-plugins libgl-dev fonts-liberation
  umockdev libumockdev-dev dfu-util desktop-file-utils
  libgtest-dev libgmock-dev libbenchmark-dev hyperfine time
  groff-base appstream bash-completion zsh fish libpq-dev
)

# The ledger's tests start a PostgreSQL server of their own.
test_packages=(postgresql)

# What CPack's Debian package needs beside dpkg-shlibdeps: `file`, with which
# CPack picks the programs to hand to it.
deb_packages=(file)

# What the Windows cross-build needs beside the above; the libraries
# themselves are built from Debian's source packages (scripts/windows-deps.sh).
windows_packages=(
  mingw-w64 gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
  dpkg-dev autoconf automake libtool qt6-base-dev-tools
  wine wine64 xvfb xauth x11-utils zip nsis python3
)

install_missing() {
  local missing=()
  for p in "${packages[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# The one Windows build: both programs and the tests that run there, in
# build/windows/build; the cross-built dependencies (Qt the longest, once per
# machine) come first.
windows_build=build/windows/build
windows_configure() {
  local prefix
  prefix=$(OSKADI_JOBS=$(nproc) scripts/windows-deps.sh | tail -n1)
  export OSKADI_WINDOWS_PREFIX=$prefix PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig
  cmake -S "$top" -B "$windows_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" -DOPENSSL_ROOT_DIR="$prefix" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DOSKADI_GUI=ON -DOSKADI_TESTS=ON -DOSKADI_BENCH=OFF -DOSKADI_SIM=OFF >/dev/null
}

configure_build() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir"
}

# The optimised tree, which the Debian package is made from: built with the
# hardening flags Debian builds its own packages with.
release_build() {
  local flag=()
  for f in CFLAGS CPPFLAGS CXXFLAGS LDFLAGS; do
    flag+=("$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$f")")
  done
  configure_build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSKADI_TESTS=OFF \
    -DCMAKE_C_FLAGS="${flag[0]} ${flag[1]}" -DCMAKE_CXX_FLAGS="${flag[2]} ${flag[1]}" \
    -DCMAKE_EXE_LINKER_FLAGS="${flag[3]}"
}

case "${1:-}" in
  run)
    install_missing
    release_build
    shift
    exec build/release/bin/oskadi-flash "$@"
    ;;
  demo)
    install_missing
    release_build
    shift
    # A simulated STM32 bootloader at real speed, seen through the real libusb.
    exec build/release/bin/oskadi-dfusim --timing realistic "$@" -- build/release/bin/oskadi-flash
    ;;
  test)
    install_missing "${test_packages[@]}"
    configure_build build/test -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DOSKADI_SANITIZE=ON -DOSKADI_FUZZ=ON
    cd build/test
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    export QT_QPA_PLATFORM=offscreen
    ctest --output-on-failure -j"$(nproc)" "${@:2}"
    ;;
  windows)
    install_missing "${windows_packages[@]}"
    windows_configure
    cmake --build "$windows_build" --target oskadi-flash oskadi-dfu
    scripts/windows-package.sh "$windows_build" build/windows
    # A look at the window under wine; the programs are there whatever it says.
    tests/windows/window_smoke.sh build/windows/OskadiFlash build/windows/window.png \
      || echo "The window did not come up under wine (the programs are built all the same)"
    ;;
  windows-test)
    # Every check runs; any one failing fails the whole.
    install_missing "${windows_packages[@]}"
    windows_configure
    cmake --build "$windows_build"
    scripts/windows-package.sh "$windows_build" build/windows
    linux_tool=${2:-}
    [ -n "$linux_tool" ] || { release_build; linux_tool=build/release/bin/oskadi-dfu; }
    export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
    wineboot -i >/dev/null 2>&1 || true
    status=0
    (cd "$windows_build" && ctest --output-on-failure) || status=1
    # bin/ holds the tool and its settings file, as the Windows folder does.
    tests/windows/cli_cross_check.sh "$linux_tool" "$windows_build/bin" || status=1
    tests/windows/window_smoke.sh build/windows/OskadiFlash build/windows/window.png || status=1
    tests/windows/installer_check.sh build/windows/OskadiFlash-setup.exe build/windows/OskadiFlash || status=1
    exit "$status"
    ;;
  deb|deb-test)
    install_missing "${deb_packages[@]}"
    release_build
    rm -f build/release/package/*.deb
    (cd build/release && cpack -G DEB >/dev/null)
    deb=$(echo build/release/package/*.deb)
    echo "Package: $deb"
    if [ "$1" = deb-test ]; then
      sudo=()
      [ "$(id -u)" -eq 0 ] || sudo=(sudo)
      "${sudo[@]}" tests/packaging/deb_test.sh "$deb" build/release/bin/oskadi-dfusim
    fi
    ;;
  bench)
    install_missing
    configure_build build/bench -DCMAKE_BUILD_TYPE=Release -DOSKADI_TESTS=OFF
    shift
    "$top/bench/run.sh" build/bench "$@"
    ;;
  *)
    sed -n '2,11p' "$0"
    exit 2
    ;;
esac
