#!/usr/bin/env bash
# Builds the two Debian packages into build-pkg/: vt-deploy (the tool, with
# its man page, completions and documentation) and vt-devservice (the local
# stand-in, which depends on it). The binaries are built with Debian's
# hardening flags (dpkg-buildflags) and stripped as Debian strips them; each
# package's dependencies are computed from its own binary (dpkg-shlibdeps);
# every file time is SOURCE_DATE_EPOCH (the commit's time unless set), so
# that two builds of one commit give the same bytes. lintian checks both.
# Prints the packages' paths last.
#   bash scripts/package.sh            build, check with lintian
#   bash scripts/package.sh --twice    and build again from scratch, and
#                                      fail unless both builds are identical
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --with dpkg-dev lintian file binutils

version=$(sed -n 's/^project(vt_deploy VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}"
export DEB_BUILD_MAINT_OPTIONS="hardening=+all reproducible=+all"
homepage="https://github.com/vantreel/vt-deploy"
maintainer="The vt-deploy authors <vt-deploy@users.noreply.invalid>"

# build DIR: configures and builds the packages' binaries in DIR.
build() {
  local dir="$1"
  # The build folder's own path is mapped too, so that no path of this
  # machine, nor the folder's name, reaches the binary or its build id.
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=None -DVT_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS) -ffile-prefix-map=$PWD/$dir=build" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
  cmake --build "$dir" -j"$(nproc)" --target vt-deploy vt-devservice vt-docs >/dev/null
}

# package DIR COMPONENT NAME SUMMARY DESCRIPTION [EXTRA-DEPENDS]: the .deb
# of one component, made with dpkg-deb from a staging root.
package() {
  local dir="$1" component="$2" name="$3" summary="$4" description="$5" extra="${6:-}"
  local root="$PWD/$dir/stage-$name"
  rm -rf "$root"
  DESTDIR="$root" cmake --install "$dir" --component "$component" >/dev/null
  # Stripped as dh_strip strips: no symbols, no .comment or .note sections.
  strip --remove-section=.comment --remove-section=.note --strip-unneeded "$root/usr/bin/$name"
  local shlibs
  shlibs=$(cd "$dir" && mkdir -p "shlibs-$name/debian" &&
    printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$name" >"shlibs-$name/debian/control" &&
    cd "shlibs-$name" && dpkg-shlibdeps -O -e"$root/usr/bin/$name" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
  # libcurl's symbols date from older versions than the safety settings the
  # tool requires of it (CURLOPT_PROTOCOLS_STR and the like, 7.85).
  shlibs=$(sed 's/libcurl4 ([^)]*)/libcurl4 (>= 7.85.0)/' <<<"$shlibs")
  mkdir -p "$root/DEBIAN"
  {
    echo "Package: $name"
    echo "Version: $version"
    echo "Architecture: $arch"
    echo "Maintainer: $maintainer"
    echo "Installed-Size: $(du -sk --apparent-size "$root/usr" | cut -f1)"
    echo "Depends: $shlibs${extra:+, $extra}"
    echo "Section: web"
    echo "Priority: optional"
    echo "Homepage: $homepage"
    echo "Description: $summary"
    printf '%s\n' "$description" | sed 's/^/ /'
  } >"$root/DEBIAN/control"
  (cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
  find "$root" -type d -exec chmod 0755 {} +
  find "$root" -type f -exec chmod 0644 {} +
  chmod 0755 "$root/usr/bin/$name"
  find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  dpkg-deb --root-owner-group -Zxz --build "$root" "$dir/${name}_${version}_${arch}.deb" >/dev/null
  echo "$dir/${name}_${version}_${arch}.deb"
}

# all DIR: both packages of one build.
all() {
  build "$1"
  # The CA bundle is not a library dependency dpkg-shlibdeps can see, yet
  # without it no HTTPS deploy works (slim CI images install without
  # recommends).
  package "$1" deploy vt-deploy "deploy a static web build to a Vantreel app" \
    "vt-deploy packs a folder into a ZIP archive in memory, or takes an
existing .zip, authenticates with a deploy token or as the CI job
(OIDC token exchange), and creates, uploads and publishes a release." "ca-certificates"
  package "$1" devservice vt-devservice "local stand-in for the Vantreel deploy service" \
    "vt-devservice speaks the deploy service's side of everything vt-deploy
does and serves what it publishes, so that the tool and a pipeline can be
tried on one machine." "vt-deploy (= $version)"
}

debs=$(all build-pkg)
for deb in $debs; do dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Depends\|Homepage\):/\1:/p'; done
# lintian's errors fail the build, and so does any hardening tag; its other
# warnings are shown.
for deb in $debs; do
  report=$(lintian --tag-display-limit 0 "$deb" 2>&1) || { echo "$report"; echo "lintian found errors in $deb" >&2; exit 1; }
  # (lintian's own remark when CI runs it as root is not a finding.)
  report=$(grep -v '^running with root privileges' <<<"$report" || true)
  [ -z "$report" ] || echo "$report"
  if grep -q 'hardening' <<<"$report"; then echo "lintian found the binary of $deb not hardened" >&2; exit 1; fi
done
if [ "${1:-}" = "--twice" ]; then
  rm -rf build-pkg2
  again=$(all build-pkg2)
  for deb in $debs; do
    other="build-pkg2/$(basename "$deb")"
    cmp -s "$deb" "$other" || { echo "two builds of one commit differ: $deb $other" >&2; exit 1; }
  done
  echo "two builds from scratch gave identical packages: $(sha256sum $debs | cut -c1-16 | tr '\n' ' ')"
fi
printf '%s\n' $debs
