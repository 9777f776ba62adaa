#!/usr/bin/env bash
# Tests the Debian package (run before a release; takes a few minutes and needs root and
# Debian's mirror):
#
#   scripts/test-package.sh [--quick] [DEB]      (default: build/deb/quorvel35_VERSION_amd64.deb)
#
# --quick: the checks CI runs on every change: the package's contents (everything there, built
#   for its paths, stripped, nothing of the build tree or of the build-only JavaScript packages)
#   and lintian.
# Without it, also: a clean Debian 12 root made by debootstrap (cached as a tarball in
#   $QUORVEL35_DEBOOTSTRAP_CACHE, default ~/.cache/quorvel35), the package installed there with
#   apt, nothing started or enabled by that; then the service started as its unit starts it (a
#   user of no account, everything read-only but the state directory, a private /tmp, in a
#   network namespace of its own so that the unit's port 4840 is free) with a PLC simulator of
#   the package for the sample plant's PumpStation; an OPC UA client browses and reads through
#   it; the service ends on SIGTERM; then remove (state and /etc kept) and purge, after which
#   nothing of the package is left. The chooser's package is installed last, run, and goes with
#   the purge.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)
quick=false
deb=
while (($#)); do
  case $1 in
    --quick) quick=true; shift ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) deb=$1; shift ;;
  esac
done
version=$(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print("%d.%d.%d" % (d["major"], d["minor"], d["build"]))' \
  resources/version.json)
deb=${deb:-build/deb/quorvel35_${version}_amd64.deb}
deb=$(readlink -f "$deb")
dbgsym=$(dirname "$deb")/quorvel35-dbgsym_${version}_amd64.deb
chooser=$(dirname "$deb")/quorvel35-chooser_${version}_amd64.deb
[ -f "$deb" ] || { echo "test-package: no package $deb (scripts/make-deb.sh makes it)" >&2; exit 1; }

failures=0
check() {  # check DESCRIPTION COMMAND...: runs the command, counts and reports a failure
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorvel35-package-test.XXXXXX")
root="$scratch/root"
cleanup() {
  for mount in "$root/dev/pts" "$root/dev" "$root/proc" "$root/sys"; do
    mountpoint -q "$mount" 2>/dev/null && umount -l "$mount"
  done
  rm -rf "$scratch"
}
trap cleanup EXIT

# ---------------------------------------------------------------- contents and lintian
tree="$scratch/contents"
dpkg-deb -x "$deb" "$tree"
dpkg-deb -e "$deb" "$scratch/control"
has() { [ -e "$tree/$1" ]; }
lacks() { ! compgen -G "$tree/$1" >/dev/null; }
for path in usr/bin/TervaneQuorvel35Run usr/bin/quorvel35 usr/bin/quorvel35-plcsim \
            usr/bin/quorvel35d usr/lib/quorvel35/libkestrace.so usr/lib/quorvel35/ua/quorvel35_ua.node \
            usr/lib/quorvel35/ua/src/main.js usr/lib/quorvel35/ua/package.json \
            usr/lib/quorvel35/ua/node_modules/node-opcua-server lib/systemd/system/quorvel35d.service \
            lib/systemd/system/quorvel35d.service.d/debian.conf etc/quorvel35/registry.reg etc/quorvel35/plant.txt \
            usr/share/quorvel35/version.json usr/share/quorvel35/examples/plant.txt \
            usr/share/doc/quorvel35/copyright usr/share/doc/quorvel35/changelog.gz \
            usr/share/man/man1/TervaneQuorvel35Run.1.gz usr/share/man/man1/quorvel35.1.gz \
            usr/share/man/man1/quorvel35-plcsim.1.gz \
            usr/share/man/man8/quorvel35d.8.gz; do
  check "the package holds /$path" has "$path"
done
# The launcher either execs a node by its absolute path, which must then be the package's, or
# picks one at run time, and then the runtime pinned in node_modules must be in the package.
node_runtime=$(grep -o "exec '[^']*node'" "$tree/usr/bin/quorvel35d" | sed "s/^exec '//; s/'$//" || true)
if [ -n "$node_runtime" ]; then
  check "the launcher runs a node of the package ($node_runtime)" \
    bash -c '[[ "$1" == /usr/lib/quorvel35/* ]] && [ -x "$2$1" ]' _ "$node_runtime" "$tree"
else
  check "the package holds the Node runtime pinned in node_modules" \
    bash -c 'compgen -G "$1/usr/lib/quorvel35/ua/node_modules/node-linux-*/bin/node" >/dev/null' _ "$tree"
fi
check "the trace library lies in the private directory only" \
  test "$(cd "$tree" && find . -name 'libkestrace*')" = ./usr/lib/quorvel35/libkestrace.so
check "no build-only JavaScript package (node-addon-api, node-api-headers)" \
  lacks 'usr/lib/quorvel35/ua/node_modules/node-a[dp][di]-*'
check "nothing names the build tree" bash -c '! grep -rlsF "$1" "$2/usr/bin" "$2/lib" "$2/etc" "$2/usr/lib/quorvel35/ua/src"' \
  _ "$source_dir" "$tree"
check "/etc/quorvel35's files are configuration files" \
  diff <(sort "$scratch/control/conffiles") <(printf '/etc/quorvel35/plant.txt\n/etc/quorvel35/registry.reg\n')
unstripped() {
  local file status=0
  while IFS= read -r -d '' file; do
    if file -b "$file" | grep -q '^ELF' && readelf -S "$file" | grep -q '\.debug_info'; then
      echo "  not stripped: ${file#"$tree"}"
      status=1
    fi
  done < <(find "$tree/usr/bin" "$tree/usr/lib/quorvel35" -path '*/node_modules' -prune -o -type f -print0)
  return $status
}
check "the package's programs and libraries are stripped" unstripped
if [ -f "$dbgsym" ]; then
  check "the debug symbols of the server are in the -dbgsym package" bash -c '
    id=$(readelf -n "$1/usr/bin/TervaneQuorvel35Run" | sed -n "s/.*Build ID: \([0-9a-f]*\)/\1/p")
    dpkg-deb -c "$2" >"$3" && grep -q "usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" "$3"' \
    _ "$tree" "$dbgsym" "$scratch/dbgsym-contents"
else
  check "the -dbgsym package lies beside the package" false
fi
# debhelper's snippet re-enables the unit on upgrade only where it "was-enabled" before.
check "the maintainer scripts enable and start nothing" bash -c '
  scripts=$(cat "$1"/preinst "$1"/postinst 2>/dev/null | grep -v "^ *#")
  ! grep -qE "deb-systemd-invoke +(start|restart)|systemctl +[^ ]* *(enable|start|restart)" <<<"$scripts" &&
  [ "$(grep -c "deb-systemd-helper enable" <<<"$scripts")" -le "$(grep -c "was-enabled" <<<"$scripts")" ]' \
  _ "$scratch/control"
check "the package needs no Qt (the chooser is a package of its own)" \
  bash -c '! dpkg-deb -f "$1" Depends | grep -qi qt' _ "$deb"
if [ -f "$chooser" ]; then
  check "the chooser's package holds the dialog and its man page" bash -c '
    dpkg-deb -c "$1" >"$2" && grep -q "/usr/bin/Quorvel35WinCEAdmin$" "$2" &&
    grep -q "/usr/share/man/man1/Quorvel35WinCEAdmin.1.gz$" "$2"' _ "$chooser" "$scratch/chooser-contents"
else
  check "the chooser's package lies beside the package" false
fi
lintian_packages=("$deb")
for package in "$dbgsym" "$chooser" "$(dirname "$deb")/quorvel35-chooser-dbgsym_${version}_amd64.deb"; do
  [ -f "$package" ] && lintian_packages+=("$package")
done
check "lintian finds nothing (its overrides state their reasons)" lintian --fail-on error,warning "${lintian_packages[@]}"

if $quick; then
  ((failures == 0)) && echo "test-package: the quick checks passed" && exit 0
  echo "test-package: $failures checks failed" >&2
  exit 1
fi

# ---------------------------------------------------------------- a clean Debian 12 root
[ "$(id -u)" -eq 0 ] || { echo "test-package: the root test needs root (debootstrap, chroot)" >&2; exit 1; }
mirror=${QUORVEL35_DEBIAN_MIRROR:-http://deb.debian.org/debian}
cache=${QUORVEL35_DEBOOTSTRAP_CACHE:-$HOME/.cache/quorvel35}
tarball="$cache/bookworm-minbase.tgz"
mkdir -p "$cache"
if [ ! -f "$tarball" ]; then
  echo "test-package: fetching Debian 12 for $tarball"
  debootstrap --variant=minbase --make-tarball="$tarball" bookworm "$scratch/fetch" "$mirror" >"$scratch/debootstrap.log" 2>&1 ||
    { tail -n 30 "$scratch/debootstrap.log" >&2; exit 1; }
  rm -rf "$scratch/fetch"
fi
echo "test-package: making a clean Debian 12 root"
debootstrap --variant=minbase --unpack-tarball="$tarball" bookworm "$root" "$mirror" >"$scratch/debootstrap.log" 2>&1 ||
  { tail -n 30 "$scratch/debootstrap.log" >&2; exit 1; }
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
cp /etc/resolv.conf "$root/etc/resolv.conf"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
# What the root holds before the package, leaving out what apt and dpkg keep about themselves.
snapshot() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./run -o -path ./tmp \
     -o -path ./var/cache -o -path ./var/log -o -path ./var/lib/apt -o -path ./var/lib/dpkg \
     -o -path ./etc/ld.so.cache -o -path ./etc/resolv.conf \) -prune -o -print | sort)
}
in_root apt-get update -q >"$scratch/apt.log" 2>&1 || { tail -n 30 "$scratch/apt.log" >&2; exit 1; }
# systemd makes this directory for the first service with a dynamic user, and keeps it.
install -d -m 0700 "$root/var/lib/private"
snapshot >"$scratch/before"

cp "$deb" "$root/tmp/"
echo "test-package: apt install"
DEBIAN_FRONTEND=noninteractive in_root apt-get install -y -q "/tmp/$(basename "$deb")" >"$scratch/apt.log" 2>&1 ||
  { tail -n 40 "$scratch/apt.log" >&2; exit 1; }
running_in_root() {  # processes whose root is the test's root
  local pid
  for pid in /proc/[0-9]*; do
    [ "$(readlink "$pid/root" 2>/dev/null)" = "$root" ] && return 0
  done
  return 1
}
nothing_running() { ! running_in_root; }
check "installing started nothing" nothing_running
check "installing enabled nothing" bash -c '! compgen -G "$1/etc/systemd/system/*.wants/quorvel35d.service" >/dev/null' _ "$root"
check "the programs run in the root" bash -c '
  for program in TervaneQuorvel35Run quorvel35 quorvel35-plcsim quorvel35d; do
    chroot "$1" /usr/bin/$program --version | grep -qx "$program $2" || { echo "  $program --version"; exit 1; }
  done' _ "$root" "$version"
check "the man pages are readable" in_root sh -c 'for page in TervaneQuorvel35Run quorvel35 quorvel35-plcsim; do
    zcat /usr/share/man/man1/$page.1.gz | grep -q "^.SH" || exit 1; done; zcat /usr/share/man/man8/quorvel35d.8.gz | grep -q "^.SH"'

# ---------------------------------------------------------------- the service as its unit runs it
unit="$root/lib/systemd/system/quorvel35d.service"
unit_values() {  # the values of KEY in the unit and its drop-ins, in order
  cat "$unit" "$root"/lib/systemd/system/quorvel35d.service.d/*.conf | sed -n "s/^$1=//p"
}
exec_start=$(unit_values ExecStart | tail -n 1)
state_name=$(unit_values StateDirectory | tail -n 1)
working_directory=$(unit_values WorkingDirectory | tail -n 1)
environment=()
while IFS= read -r assignment; do environment+=("$assignment"); done < <(unit_values Environment)
check "the unit runs as a dynamic user with only its state directory writable" bash -c '
  grep -qx "DynamicUser=yes" "$1" && grep -qx "ProtectSystem=strict" "$1" && [ -n "$2" ]' _ "$unit" "$state_name"
# As systemd does for DynamicUser= with StateDirectory=: the directory lies below
# /var/lib/private, owned by the user, reached through a link of the public name.
service_uid=61889
mkdir -p "$root/var/lib/private/$state_name"
chown "$service_uid:$service_uid" "$root/var/lib/private/$state_name"
chmod 0750 "$root/var/lib/private/$state_name"
ln -sfn "private/$state_name" "$root/var/lib/$state_name"
cat >"$scratch/service.sh" <<EOF
#!/bin/sh
# Runs in new mount and network namespaces: the root read-only but for the state directory,
# private /tmp, no home directories, loopback only.
set -e
ip link set lo up
# The state directory is taken aside first: a bind made below a read-only mount is read-only.
mkdir -p "$scratch/state"
mount --bind "$root/var/lib/private/$state_name" "$scratch/state"
mount --rbind "$root" "$root"
mount -o remount,bind,ro "$root"
# As in a service's namespace under systemd: /var/lib/private (0700 root outside) can be passed
# through, and only the state directory in it is there, writable.
mount -t tmpfs -o mode=0755 tmpfs "$root/var/lib/private"
mkdir "$root/var/lib/private/$state_name"
mount --bind "$scratch/state" "$root/var/lib/private/$state_name"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
mount -t tmpfs -o mode=0755 tmpfs "$root/home"
mount -t tmpfs -o mode=0700 tmpfs "$root/root"
as_service() {
  # systemd gives a dynamic user the home directory "/" and sets HOME, USER and LOGNAME.
  exec chroot --userspec=$service_uid:$service_uid --groups= "$root" /usr/bin/env -i PATH=/usr/bin:/bin LANG=C.UTF-8 \
    HOME=/ USER=$state_name LOGNAME=$state_name \
    $(printf "'%s' " "${environment[@]}") STATE_DIRECTORY=/var/lib/$state_name \
    /bin/sh -c 'cd "\$0" && exec "\$@"' "${working_directory:-/}" "\$@"
}
# The sample plant's PumpStation is at 127.0.0.1:15010.
as_service /usr/bin/quorvel35-plcsim --port 15010 --no-stdin --quiet >"$scratch/plcsim.log" 2>&1 &
plcsim=\$!
as_service $exec_start >"$scratch/service.log" 2>&1 &
service=\$!
for i in \$(seq 1 120); do
  grep -qs "listening on opc.tcp" "$scratch/service.log" && break
  kill -0 \$service 2>/dev/null || break
  sleep 0.5
done
status=0
if grep -q "listening on opc.tcp" "$scratch/service.log"; then
  QUORVEL35_UA_DIR="$source_dir/ua" node "$source_dir/ua/demo/ua_client.mjs" --url opc.tcp://127.0.0.1:4840 --for 1 \
    --browse PumpStation --read PumpStation.Inputs.InletPressure >"$scratch/client.log" 2>&1 || status=1
  # Only the state directory is writable: a write anywhere else fails for the service's user.
  (as_service /bin/sh -c 'touch /etc/quorvel35/probe 2>/dev/null || touch /usr/probe 2>/dev/null || exit 0; exit 1') || status=2
else
  status=3
fi
kill -TERM \$service 2>/dev/null || true
wait \$service || status=4
kill -TERM \$plcsim 2>/dev/null || true
wait \$plcsim 2>/dev/null || true
exit \$status
EOF
chmod +x "$scratch/service.sh"
echo "test-package: starting the service as its unit would"
service_status=0
unshare --mount --net --propagation private "$scratch/service.sh" || service_status=$?
check "the service starts, serves a client, writes nothing outside its state directory and ends on SIGTERM" \
  test "$service_status" -eq 0
if [ "$service_status" -ne 0 ]; then
  echo "--- service (status $service_status):"; cat "$scratch/service.log"
  echo "--- client:"; cat "$scratch/client.log" 2>/dev/null || true
fi
check "the client browsed the plant and read from the PLC" grep -q "InletPressure" "$scratch/client.log"
check "the service made its certificates in the state directory" \
  bash -c 'compgen -G "$1/var/lib/private/$2/pki/own/certs/*" >/dev/null' _ "$root" "$state_name"

# ---------------------------------------------------------------- the chooser's package
if [ -f "$chooser" ]; then
  cp "$chooser" "$root/tmp/"
  echo "test-package: apt install the chooser"
  DEBIAN_FRONTEND=noninteractive in_root apt-get install -y -q "/tmp/$(basename "$chooser")" >"$scratch/apt.log" 2>&1 ||
    { tail -n 40 "$scratch/apt.log" >&2; exit 1; }
  check "the chooser runs in the root" bash -c 'chroot "$1" /usr/bin/env -i QT_QPA_PLATFORM=offscreen \
    /usr/bin/Quorvel35WinCEAdmin --version | grep -qx "Quorvel35WinCEAdmin $2"' _ "$root" "$version"
  rm -f "$root/tmp/$(basename "$chooser")"
fi

# ---------------------------------------------------------------- remove, purge
echo "test-package: apt remove"
DEBIAN_FRONTEND=noninteractive in_root apt-get remove -y -q quorvel35 >"$scratch/apt.log" 2>&1 ||
  { tail -n 40 "$scratch/apt.log" >&2; exit 1; }
check "remove takes the programs (and the chooser, which needs them)" \
  bash -c '[ ! -e "$1/usr/bin/quorvel35d" ] && [ ! -e "$1/usr/bin/Quorvel35WinCEAdmin" ]' _ "$root"
check "remove keeps the state directory" test -d "$root/var/lib/private/$state_name/pki"
check "remove keeps /etc/quorvel35" test -f "$root/etc/quorvel35/registry.reg"
echo "test-package: apt purge"
DEBIAN_FRONTEND=noninteractive in_root apt-get purge -y -q quorvel35 >"$scratch/apt.log" 2>&1 ||
  { tail -n 40 "$scratch/apt.log" >&2; exit 1; }
# The chooser went with the remove; apt knows a package from a file no more once it is removed.
in_root dpkg --purge quorvel35-chooser >>"$scratch/apt.log" 2>&1 || { tail -n 40 "$scratch/apt.log" >&2; exit 1; }
DEBIAN_FRONTEND=noninteractive in_root apt-get autoremove --purge -y -q >>"$scratch/apt.log" 2>&1 ||
  { tail -n 40 "$scratch/apt.log" >&2; exit 1; }
rm -f "$root/tmp/$(basename "$deb")"
snapshot >"$scratch/after"
check "after purge nothing of the package is left" bash -c '! grep -i -e quorvel35 -e tervane "$1"' _ "$scratch/after"
# Files that the dependencies' own maintainer scripts leave behind (systemd's machine-id, the
# backups of the account files) are Debian's business; none of the package's paths, nor its state
# and configuration places, may be among what is left.
dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|/$||' >"$scratch/package-paths"
printf '%s\n' ./etc/quorvel35 ./var/lib/quorvel35 ./var/lib/private/quorvel35 >>"$scratch/package-paths"
comm -13 "$scratch/before" "$scratch/after" >"$scratch/left"
ours_left() {
  local path
  while IFS= read -r path; do
    grep -qxF "$path" "$scratch/package-paths" && ! grep -qxF "$path" "$scratch/before" && echo "  left: $path" && return 1
    [[ "$path" == ./etc/systemd/system/*quorvel35* ]] && echo "  left: $path" && return 1
  done <"$scratch/left"
  return 0
}
check "after purge (and autoremove) nothing the package made is left" ours_left
if [ -s "$scratch/left" ]; then
  echo "test-package: left by the dependencies' own scripts, as on any Debian system:"
  sed 's/^/  /' "$scratch/left"
fi

if ((failures == 0)); then
  echo "test-package: every check passed"
  exit 0
fi
echo "test-package: $failures checks failed" >&2
exit 1
