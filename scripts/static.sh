#!/usr/bin/env bash
# Builds vt-deploy as one static PIE for Linux on amd64 and arm64: a binary
# that runs in any image of its architecture, glibc or musl, with nothing
# beside it but a CA bundle.
#   bash scripts/static.sh [amd64] [arm64]     (amd64 when none is named)
# Writes build-static/vt-deploy-linux-ARCH, stripped, and
# build-static/SHA256SUMS for what is there.
#
# Everything comes from Debian's archive, through an apt configuration of
# the build's own (build-static/apt: its own source lists, deb-src included,
# for the architecture built for), so that the machine's apt and dpkg are
# left as they were:
# - libcurl is built from Debian's curl source package, its security
#   patches applied, for HTTP and HTTPS alone: OpenSSL, nghttp2, zlib and
#   the threaded resolver, and no CA bundle of its own (vt-deploy finds the
#   system's, see --help);
# - OpenSSL, nghttp2, zlib and libdeflate are the static archives of
#   Debian's -dev packages, unpacked into a root of the build's own;
# - arm64 is cross-compiled with Debian's aarch64 cross compiler.
# Debian's hardening flags are kept (dpkg-buildflags with hardening=+all).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(amd64)
for arch in "${arches[@]}"; do
  case "$arch" in
    amd64 | arm64) ;;
    *) echo "usage: scripts/static.sh [amd64] [arm64]" >&2; exit 2 ;;
  esac
done

tools=(autoconf automake libtool dpkg-dev xz-utils)
for arch in "${arches[@]}"; do [ "$arch" = arm64 ] && tools+=(g++-aarch64-linux-gnu); done
bash scripts/deps.sh --with "${tools[@]}"

out=$src/build-static
mkdir -p "$out"
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cflags=$(dpkg-buildflags --get CFLAGS)
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"

# apt, as this build configures it, for one architecture: the machine's
# archive entries, each with its deb-src twin, and lists of its own. Sets
# aptOptions for apt-get; the lists are fetched the first time.
aptOptions=()
useApt() {
  local arch=$1 dir=$out/apt/$1
  aptOptions=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$dir/parts"
    -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir/cache"
    -o "APT::Architecture=$arch" -o "APT::Architectures::=$arch" -o "APT::Sandbox::User=root")
  [ -d "$dir/lists" ] && return 0
  mkdir -p "$dir/parts" "$dir/lists/partial" "$dir/cache/archives/partial"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] && sed -E 's/^Types:.*/Types: deb deb-src/' "$f" >"$dir/parts/$(basename "$f")"
  done
  if [ -e /etc/apt/sources.list ]; then
    sed -nE 's/^deb (.*)/deb \1\ndeb-src \1/p' /etc/apt/sources.list >"$dir/parts/machine.list"
  fi
  apt-get "${aptOptions[@]}" -qq update >/dev/null
}

for arch in "${arches[@]}"; do
  started=$(date +%s)
  work=$out/$arch
  root=$work/root
  useApt "$arch"
  case "$arch" in
    amd64) triplet=x86_64-linux-gnu; cross=() ;;
    arm64) triplet=aarch64-linux-gnu; cross=(--host=aarch64-linux-gnu) ;;
  esac
  cc=gcc cxx=g++ strip=strip
  if [ "$arch" = arm64 ]; then
    cc=aarch64-linux-gnu-gcc cxx=aarch64-linux-gnu-g++ strip=aarch64-linux-gnu-strip
    export AR=aarch64-linux-gnu-ar RANLIB=aarch64-linux-gnu-ranlib
  fi

  # The static libraries and their headers, unpacked from Debian's packages.
  if [ ! -e "$root/.done" ]; then
    rm -rf "$root" "$work/debs"
    mkdir -p "$root" "$work/debs"
    (cd "$work/debs" && apt-get "${aptOptions[@]}" -qq download libssl-dev libnghttp2-dev zlib1g-dev libdeflate-dev)
    for deb in "$work"/debs/*.deb; do dpkg-deb -x "$deb" "$root"; done
    touch "$root/.done"
  fi
  inc="-I$root/usr/include -I$root/usr/include/$triplet"
  lib="-L$root/usr/lib/$triplet"

  # libcurl from Debian's source, with the patches of the flavour it builds
  # against OpenSSL (the GnuTLS and NSS flavours' last two taken back off).
  curl=$work/curl
  if [ ! -e "$curl/lib/libcurl.a" ]; then
    rm -rf "$work/curl-src" "$curl"
    mkdir -p "$work/curl-src"
    (cd "$work/curl-src" && apt-get "${aptOptions[@]}" -qq source curl >/dev/null 2>&1)
    tree=$(find "$work/curl-src" -mindepth 1 -maxdepth 1 -type d -name 'curl-*')
    (
      cd "$tree"
      for flavour in 99_nss 90_gnutls; do patch -R -p1 -s <"debian/patches/$flavour.patch"; done
      autoreconf -fi >/dev/null 2>&1
      PKG_CONFIG_LIBDIR="$root/usr/lib/$triplet/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$root" \
        CC=$cc CPPFLAGS="$cppflags $inc" CFLAGS="$cflags" LDFLAGS="$ldflags $lib" \
        ./configure -q "${cross[@]}" --prefix="$curl" --disable-shared --enable-static --with-pic \
        --disable-dependency-tracking --with-openssl="$root/usr" --with-nghttp2 --with-zlib \
        --enable-threaded-resolver --disable-manual --disable-netrc --disable-ntlm-wb \
        --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp \
        --disable-pop3 --disable-imap --disable-smb --disable-smtp --disable-gopher --disable-mqtt \
        --disable-ftp --disable-file --disable-alt-svc \
        --without-libidn2 --without-libpsl --without-brotli --without-zstd --without-librtmp \
        --without-libssh2 --without-libssh --without-gssapi --without-libgsasl \
        --without-ca-bundle --without-ca-path --without-ca-fallback >/dev/null
      make -s -C lib -j"$(nproc)" >/dev/null 2>&1
      make -s -C lib install >/dev/null
      make -s -C include install >/dev/null
    )
  fi

  # vt-deploy, linked -static-pie against all of it.
  target=()
  if [ "$arch" = arm64 ]; then
    target=(-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64 -DCMAKE_CXX_COMPILER=$cxx
      -DCMAKE_LIBRARY_ARCHITECTURE=$triplet)
  fi
  cmake -S . -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DVT_STATIC=ON -DVT_TESTS=OFF -DVT_DEVSERVICE=OFF \
    -DVT_CURL_PREFIX="$curl" "${target[@]}" \
    -DCMAKE_FIND_ROOT_PATH="$root" -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=BOTH -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=BOTH \
    -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DOPENSSL_ROOT_DIR="$root/usr" \
    -DCMAKE_CXX_FLAGS="$cxxflags -ffile-prefix-map=$src=." -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
  # glibc warns that a static program's name lookups need its shared NSS
  # modules: files and DNS, all vt-deploy uses, are built into glibc.
  if ! cmake --build "$work/build" -j"$(nproc)" --target vt-deploy >"$work/build.log" 2>&1; then
    cat "$work/build.log" >&2
    echo "static.sh: the $arch build failed" >&2
    exit 1
  fi
  grep -e "warning:" -e "error:" "$work/build.log" |
    grep -v -e "in statically linked applications requires at runtime" -e ": in function" >&2 || true
  $strip -o "$out/vt-deploy-linux-$arch" "$work/build/vt-deploy"
  echo "built build-static/vt-deploy-linux-$arch ($(stat -c %s "$out/vt-deploy-linux-$arch") bytes, $(($(date +%s) - started)) s)"
done

(cd "$out" && sha256sum vt-deploy-linux-* >SHA256SUMS)
