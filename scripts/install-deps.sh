#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Safe to run again.
# Qt 6 Widgets builds the configuration-file chooser; its tests run on Qt's offscreen platform,
# which draws text with the fonts that fontconfig finds, so one font family comes along.
set -euo pipefail
packages=(cmake ninja-build g++ clang libclang-rt-14-dev googletest libgtest-dev libgmock-dev libbenchmark-dev python3
          qt6-base-dev fonts-dejavu-core)
# The Sparkplug front end: MQTT client, payload encoding, store-and-forward; the tests' broker.
packages+=(libmosquitto-dev mosquitto libprotobuf-dev protobuf-compiler libsqlite3-dev openssl)
# The service core's users store: scrypt through OpenSSL's libcrypto.
packages+=(libssl-dev)
packages+=(libcurl4-openssl-dev nlohmann-json3-dev) # quorvel35 --service: the service's API over HTTP(S), JSON bodies
packages+=(mosquitto-clients) # the demo's Sparkplug host subscribes with mosquitto_sub
packages+=(chromium) # the web front end's page test drives Debian's chromium through playwright-core
# The Debian package (scripts/make-deb.sh) and its checks and test (scripts/test-package.sh).
packages+=(debhelper txt2man lintian debootstrap)
# The OPC UA endpoint runs on the Node.js that ua/package-lock.json pins (npm ci below installs
# it into ua/node_modules); the system's node and npm only run npm ci, so Debian's (18 on
# Debian 12) is enough, and a machine that has them from elsewhere keeps them.
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q "${missing[@]}"
fi

# The endpoint's JavaScript packages, exactly as ua/package-lock.json pins them. npm ci starts
# from an empty node_modules, so it runs only when the lock file changed since the last install.
ua_dir="$(cd "$(dirname "$0")/../ua" && pwd)"
if ! cmp -s "$ua_dir/package-lock.json" "$ua_dir/node_modules/.installed-lock.json"; then
  (cd "$ua_dir" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$ua_dir/package-lock.json" "$ua_dir/node_modules/.installed-lock.json"
fi

# The Sparkplug tests' host side decodes with an independent library, pinned by its lock file.
host_dir="$(cd "$(dirname "$0")/../tests/sparkplug/host" && pwd)"
if ! cmp -s "$host_dir/package-lock.json" "$host_dir/node_modules/.installed-lock.json"; then
  (cd "$host_dir" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$host_dir/package-lock.json" "$host_dir/node_modules/.installed-lock.json"
fi

# The web front end's packages (playwright-core, for the page's browser test), by web/package-lock.json.
web_dir="$(cd "$(dirname "$0")/../web" && pwd)"
if ! cmp -s "$web_dir/package-lock.json" "$web_dir/node_modules/.installed-lock.json"; then
  (cd "$web_dir" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$web_dir/package-lock.json" "$web_dir/node_modules/.installed-lock.json"
fi
