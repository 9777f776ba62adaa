#!/usr/bin/env bash
# Makes the Debian packages from the normal build: quorvel35_VERSION_amd64.deb (the programs and
# the service), quorvel35-chooser_VERSION_amd64.deb (the Qt dialog) and their debug symbols
# quorvel35-dbgsym_VERSION_amd64.deb and quorvel35-chooser-dbgsym_VERSION_amd64.deb.
#
#   scripts/make-deb.sh [--build-dir build/default] [--output build/deb]
#
# The build directory is brought up to date first (configured with the preset "default" when it
# is that preset's directory and not configured yet). debian/ is copied beside the tree, so that
# dpkg-buildpackage writes its results into the output directory and nothing outside it.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)
build_dir=build/default
output=build/deb
while (($#)); do
  case $1 in
    --build-dir) build_dir=$2; shift 2 ;;
    --output) output=$2; shift 2 ;;
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "make-deb: unknown argument $1" >&2; exit 2 ;;
  esac
done
for tool in dpkg-buildpackage dh txt2man npm; do
  command -v "$tool" >/dev/null || { echo "make-deb: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

version=$(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print("%d.%d.%d" % (d["major"], d["minor"], d["build"]))' \
  resources/version.json)
changelog_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
if [ "$changelog_version" != "$version" ]; then
  echo "make-deb: debian/changelog is at $changelog_version, resources/version.json at $version: add a changelog entry" >&2
  exit 1
fi

if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  [ "$build_dir" = build/default ] || { echo "make-deb: $build_dir is not a configured build" >&2; exit 1; }
  cmake --preset default >/dev/null
fi
cmake --build "$build_dir" -j "$(nproc)"
for target in quorvel35_ua Quorvel35WinCEAdmin; do
  grep -q "^${target}:" <<<"$(cmake --build "$build_dir" --target help)" ||
    { echo "make-deb: $build_dir has no $target: the package needs the whole program set" >&2; exit 1; }
done

build_dir=$(cd "$build_dir" && pwd)
mkdir -p "$output"
output=$(cd "$output" && pwd)
work="$output/quorvel35-$version"
rm -rf "$work"
mkdir -p "$work"
cp -a debian "$work/debian"
# Dates in the package (changelog, man pages) come from the changelog entry, so that the same
# tree gives the same package.
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l debian/changelog -S Timestamp)
(cd "$work" && QUORVEL35_SOURCE_DIR="$source_dir" QUORVEL35_BUILD_DIR="$build_dir" \
   dpkg-buildpackage -b -uc -us --no-sign >"$output/build.log" 2>&1) || {
  tail -n 60 "$output/build.log" >&2
  echo "make-deb: dpkg-buildpackage failed; the whole log is $output/build.log" >&2
  exit 1
}
rm -rf "$work"
ls -1 "$output"/quorvel35{,-chooser}{,-dbgsym}_"$version"_*.deb
