#!/usr/bin/env bash
# The Debian package, built from the tree already built here: its dependencies are Debian
# packages that apt can install, it installs (dpkg into a private root, so the machine's own
# system is left alone), the installed program runs, and its desktop entry, icons and AppStream
# metainfo are where the desktop looks for them and pass their validators.
#   package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
for tool in dpkg-deb dpkg-shlibdeps desktop-file-validate appstreamcli apt-get cpack; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs it)"
done

deb=$(timeout 600 "$src/scripts/package" "$build") || fail "scripts/package $build"
[ -f "$deb" ] || fail "no package at '$deb'"
echo "package: $deb"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libwebkit2gtk-4.1-0 libgtk-3-0 libxapian30 libgmime-3.0-0 libsqlite3-0 libsecret-1-0 libical3 xdg-utils; do
  case ",$depends," in *"$lib"*) ;; *) fail "Depends lacks $lib" ;; esac
done
[ "$(dpkg-deb -f "$deb" Package)" = kestro ] || fail "the package is not named kestro"
# No made-up web address in the package's fields.
[ -z "$(dpkg-deb -f "$deb" Homepage)" ] || fail "the package names a homepage: $(dpkg-deb -f "$deb" Homepage)"

# apt resolves every dependency from Debian's own archive (a simulation: nothing is changed).
sim=$(timeout 120 apt-get -s -o Debug::NoLocking=1 install "$deb" 2>&1) || { echo "$sim"; fail "apt cannot install the package"; }
printf '%s\n' "$sim" | grep -q "^Inst kestro " || { echo "$sim"; fail "apt would not install kestro"; }

# A private dpkg database: the package installs as dpkg installs it, under $root.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
timeout 120 dpkg --root="$root" --force-not-root --force-depends --force-script-chrootless --log=/dev/null \
  --instdir="$root" --admindir="$root/var/lib/dpkg" -i "$deb" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; fail "dpkg -i"; }
dpkg --admindir="$root/var/lib/dpkg" -s kestro | grep -q "^Status: install ok installed" || fail "dpkg does not list kestro as installed"

version=$(timeout 30 "$root/usr/bin/kestro" --version) || fail "the installed kestro --version"
echo "installed: $version"
case $version in *0.*) ;; *) fail "kestro --version printed: $version" ;; esac

entry=$root/usr/share/applications/org.kestro.Kestro.desktop
[ -f "$entry" ] || fail "no desktop entry in /usr/share/applications"
desktop-file-validate "$entry" || fail "desktop-file-validate"
grep -qx 'Exec=kestro %u' "$entry" || fail "the entry does not start kestro with the address"
grep -qx 'Categories=Network;Email;Calendar;' "$entry" || fail "categories"
grep -qx 'MimeType=x-scheme-handler/mailto;text/calendar;' "$entry" || fail "the entry does not handle mailto: and calendars"
meta=$root/usr/share/metainfo/org.kestro.Kestro.metainfo.xml
[ -f "$meta" ] || fail "no AppStream metainfo"
appstreamcli validate --no-net "$meta" || fail "appstreamcli validate"
# The licence the tree states (none: proprietary), and no made-up web address.
grep -q '<project_license>LicenseRef-proprietary</project_license>' "$meta" || fail "the metainfo's licence"
! grep -q -e '<url' -e '\.invalid' "$meta" || fail "the metainfo names a made-up address"
for icon in scalable/apps/org.kestro.Kestro.svg symbolic/apps/org.kestro.Kestro-symbolic.svg; do
  f=$root/usr/share/icons/hicolor/$icon
  [ -s "$f" ] || fail "no icon $icon"
  grep -q '<svg' "$f" || fail "$icon is no SVG"
done

# `cmake --install` into a folder of its own puts the same files in the same places.
inst=$work/inst
cmake --install "$build" --prefix "$inst" >/dev/null || fail "cmake --install"
for f in bin/kestro share/applications/org.kestro.Kestro.desktop share/metainfo/org.kestro.Kestro.metainfo.xml \
  share/icons/hicolor/scalable/apps/org.kestro.Kestro.svg; do
  [ -e "$inst/$f" ] || fail "cmake --install did not put $f"
done
echo "the package installs, runs and validates"
