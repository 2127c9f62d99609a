#!/bin/sh
# install-deps.sh [fuzz]: installs every Debian package the build, the tests
# and the benchmarks need; "fuzz" adds the compiler of scripts/fuzz.sh,
# which CI does not run. Idempotent and quiet when everything is there; runs
# apt-get update only when something is missing (a fresh machine has no
# package lists).
set -eu

PKGS="
cmake
ninja-build
g++
make
pkg-config
libgtest-dev
libgmock-dev
python3
coreutils
diffutils
libxxhash-dev
xxhash
openssl
libssl-dev
tinyproxy
dante-server
socat
qemu-utils
libvmdk-utils
python3-libvmdk
fdisk
gdisk
parted
liblz4-dev
lz4
python3-lz4
tshark
python3-crcmod
python3-cryptography
zlib1g-dev
libewf-dev
libvmdk-dev
libvhdi-dev
libqcow-dev
libsmraw-dev
ewf-tools
libmbedtls-dev
ca-certificates
libcurl4-openssl-dev
nginx
python3-pyftpdlib
proftpd-core
proftpd-mod-crypto
openssh-client
curl
rsync
"
FUZZ_PKGS="
clang
libclang-rt-14-dev
"
for group in "$@"; do
  case "$group" in
    fuzz) PKGS="$PKGS $FUZZ_PKGS" ;;
    *) echo "install-deps.sh: unknown group [$group]" >&2; exit 2 ;;
  esac
done

missing=""
for p in $PKGS; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing:$missing" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
