#!/usr/bin/env bash
# Cross-builds, once, what the Windows programs link statically: libusb (its
# Windows backend), OpenSSL's libcrypto, GoogleTest and Qt's base modules, all
# from Debian's own source packages. They land in a cache outside the clone,
# keyed by the versions, so a fresh clone on the same machine reuses them.
# Prints the prefix on stdout; what it builds, and why it failed, on stderr.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${OSKADI_JOBS:-$(nproc)}
triple=x86_64-w64-mingw32

version_of() { apt-cache policy "$1" | sed -n 's/^  Candidate: //p'; }

ensure_deb_src() {
  if apt-get indextargets --format '$(IDENTIFIER)' 2>/dev/null | grep -qx Sources; then return; fi
  local list=/etc/apt/sources.list.d/oskadi-flash-deb-src.sources
  echo "Adding Debian's source packages to apt ($list), to build the Windows dependencies from them."
  local sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  # The same mirrors and suites as the binary packages, as deb-src.
  local conf
  for conf in /etc/apt/sources.list.d/debian.sources; do
    [ -f "$conf" ] && sed 's/^Types: deb$/Types: deb-src/' "$conf" | "${sudo[@]}" tee "$list" >/dev/null
  done
  if [ ! -s "$list" ]; then
    grep -h '^deb ' /etc/apt/sources.list 2>/dev/null | sed 's/^deb /deb-src /' \
      | "${sudo[@]}" tee "${list%.sources}.list" >/dev/null
  fi
  "${sudo[@]}" apt-get update -q
}

libusb_v=$(version_of libusb-1.0-0-dev)
openssl_v=$(version_of libssl-dev)
gtest_v=$(version_of googletest)
qt_v=$(version_of qt6-base-dev)
gcc_v=$($triple-g++-posix -dumpfullversion)
key=$(printf '%s\n' "$libusb_v" "$openssl_v" "$gtest_v" "$qt_v" "$gcc_v" | sha1sum | cut -c1-12)
qt_patch=$(sha1sum < "$top/scripts/windows-qt.patch" | cut -c1-12)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/oskadi-flash/windows-deps
prefix=$cache/prefix-$key
work=$cache/work
mkdir -p "$prefix" "$work"
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig

fetch() {  # source package -> unpacked folder
  local pkg=$1 dir v dsc=
  dir=$(find "$work" -maxdepth 1 -type d -name "$pkg-[0-9]*" | head -n1)
  if [ -z "$dir" ]; then
    ensure_deb_src >&2
    # Newest first; a mirror can list a version whose files it does not have yet.
    for v in $(apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' | sort -ruV); do
      if (cd "$work" && apt-get source -q --download-only "$pkg=$v" >/dev/null 2>&1); then
        dsc=$(ls "$work/${pkg}_${v#*:}.dsc"); break
      fi
    done
    [ -n "$dsc" ] || { echo "Cannot download the source package $pkg" >&2; exit 1; }
    (cd "$work" && dpkg-source -x --no-check "$dsc" >/dev/null)
    dir=$(find "$work" -maxdepth 1 -type d -name "$pkg-[0-9]*" | head -n1)
  fi
  echo "$dir"
}

toolchain=$top/cmake/mingw-w64.cmake
export OSKADI_WINDOWS_PREFIX=$prefix

if [ ! -e "$prefix/.libusb" ]; then
  src=$(fetch libusb-1.0)
  echo "Cross-building $(basename "$src")" >&2
  rm -rf "$work/libusb-build" && mkdir "$work/libusb-build"
  (cd "$src" && { [ -x configure ] || autoreconf -fi >/dev/null 2>&1; })
  (cd "$work/libusb-build" && "$src/configure" -q --host=$triple --prefix="$prefix" \
      --enable-static --disable-shared CC=$triple-gcc-posix >/dev/null \
    && make -s -j"$jobs" >/dev/null 2>&1 && make -s install >/dev/null)
  touch "$prefix/.libusb"
fi

if [ ! -e "$prefix/.openssl" ]; then
  src=$(fetch openssl)
  echo "Cross-building OpenSSL's libcrypto from $(basename "$src")" >&2
  (cd "$src" && ./Configure mingw64 no-shared no-tests no-module \
      --cross-compile-prefix=$triple- --prefix="$prefix" --libdir=lib >/dev/null \
    && make -s -j"$jobs" build_libs >/dev/null 2>&1 && make -s install_dev >/dev/null)
  touch "$prefix/.openssl"
fi

if [ ! -e "$prefix/.gtest" ]; then
  echo "Cross-building GoogleTest $gtest_v" >&2
  rm -rf "$work/gtest-build"
  cmake -S /usr/src/googletest -B "$work/gtest-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$work/gtest-build" -j "$jobs" >/dev/null
  cmake --install "$work/gtest-build" >/dev/null
  touch "$prefix/.gtest"
fi

if [ ! -e "$prefix/.qt-$qt_patch" ]; then
  src=$(fetch qt6-base)
  echo "Cross-building Qt from $(basename "$src") (Core, Gui, Widgets; about 20 minutes on 2 cores)" >&2
  if [ ! -e "$src/.patched-$qt_patch" ]; then
    if ls "$src"/.patched-* >/dev/null 2>&1; then  # patched otherwise before: start from the source again
      rm -rf "$src"
      src=$(fetch qt6-base)
    fi
    [ ! -s "$top/scripts/windows-qt.patch" ] || patch -d "$src" -p1 -s < "$top/scripts/windows-qt.patch"
    touch "$src/.patched-$qt_patch"
  fi
  rm -rf "$work/qt-build"
  cmake -S "$src" -B "$work/qt-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_opengl=OFF -DFEATURE_network=OFF -DFEATURE_sql=OFF -DFEATURE_dbus=OFF \
    -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF \
    -DFEATURE_icu=OFF -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF \
    -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_freetype=OFF -DFEATURE_system_png=OFF \
    -DFEATURE_system_jpeg=OFF -DFEATURE_system_doubleconversion=OFF -DFEATURE_system_libb2=OFF \
    -DFEATURE_openssl=OFF -DFEATURE_vulkan=OFF -DFEATURE_direct2d=OFF -DFEATURE_sql=OFF \
    -DFEATURE_tabletevent=OFF -DFEATURE_testlib=ON > "$work/qt-configure.log" 2>&1 \
    || { tail -40 "$work/qt-configure.log" >&2; exit 1; }
  nice cmake --build "$work/qt-build" -j "$jobs" > "$work/qt-build.log" 2>&1 \
    || { grep -B2 -A8 'error' "$work/qt-build.log" | head -60 >&2; exit 1; }
  cmake --install "$work/qt-build" > /dev/null
  touch "$prefix/.qt-$qt_patch"
fi
echo "$prefix"
