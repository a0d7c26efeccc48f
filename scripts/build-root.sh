#!/usr/bin/env bash
# The Debian 11 (bullseye) build root of the released 32-bit ARM plug-ins:
# an amd64 bullseye system made by debootstrap from Debian's registry, with
# bullseye's cross compilers for armhf and armel (GCC 10, glibc 2.31), its
# CMake (3.18), jsoncpp 1.9.4 and Boost 1.74 headers, and the armhf runtime
# and libraries that the bench host and the plug-in's suites link with
# (multiarch). A plug-in built here needs no newer runtime than bullseye's,
# and loads on every newer one.
#
#   bash scripts/build-root.sh ensure        make the roots, or reuse them when
#                                            they hold the packages listed below
#   bash scripts/build-root.sh run CMD ...   run CMD inside the root, with this
#                                            checkout at its own path
#   bash scripts/build-root.sh path          print where the root is
#   bash scripts/build-root.sh armel-path    print where the armel root is
#
# KP36_BUILD_ROOT sets the root's folder (default /var/cache/kp36/bullseye;
# outside the checkout, so that every clone on a machine shares one root).
#
# Beside it, `ensure` makes Debian 12's armel root (KP36_ARMEL_ROOT, default
# /var/cache/kp36/bookworm-armel): bookworm's armel runtime and the -dev
# packages of the plug-in's suites, unpacked by debootstrap's first stage
# and nothing run. The armel preset builds against it and its tests run on
# it under qemu-arm: bookworm-security has no armel, so bookworm's armel
# libc6 cannot be installed beside this machine's (Multi-Arch: same wants
# one version).
# Needs root (debootstrap, chroot, a private bind mount of the checkout).
#
# Debian's registry no longer serves bullseye for armel, nor its security
# suite: the armel plug-in is built with the cross compiler's own runtime
# (libc6-dev-armel-cross, libstdc++-10-dev-armel-cross), and the root takes
# bullseye and bullseye-updates alone, so that every architecture's
# packages are of one version.
set -euo pipefail
cd "$(dirname "$0")/.."

root=${KP36_BUILD_ROOT:-/var/cache/kp36/bullseye}
armel_root=${KP36_ARMEL_ROOT:-/var/cache/kp36/bookworm-armel}
armel_packages=libc6-dev,libstdc++-12-dev,libjsoncpp-dev,libboost-dev,libmodbus-dev,libgtest-dev
mirror=${KP36_DEBIAN_MIRROR:-http://deb.debian.org/debian}
suite=bullseye

# The root's packages. Changing the list makes `ensure` install again.
packages=(
  crossbuild-essential-armhf crossbuild-essential-armel cmake make pkg-config file dpkg-dev git
  libjsoncpp-dev:armhf libboost-dev:armhf libmodbus-dev:armhf libgtest-dev:armhf libgmock-dev:armhf
  libc6:armhf libstdc++6:armhf
)

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi

stamp=$root/etc/kp36-build-root
wanted_stamp() { printf '%s\n' "$suite" "${packages[@]}"; }

# The chroot with this checkout bound at its own path, in a mount namespace
# of its own: the bind mount ends with the command, whatever happens.
run_in_root() {
  local here=$PWD
  local inner
  printf -v inner '%q ' "$@"
  "${sudo_cmd[@]}" mkdir -p "$root$here"
  "${sudo_cmd[@]}" unshare --mount --propagation private bash -c "
    set -e
    mount --bind $(printf %q "$here") $(printf %q "$root$here")
    mount -t proc proc $(printf %q "$root/proc")
    exec chroot $(printf %q "$root") /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root \
      LANG=C.UTF-8 CMAKE_BUILD_PARALLEL_LEVEL=\${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} \
      bash -c $(printf %q "cd $(printf %q "$here") && $inner")"
}

# qemu-arm for the root: bookworm's static build (qemu-user-static), taken
# from the package and not installed on this machine (it would register
# binfmt handlers). A static binary runs inside the bullseye root as it is.
install_qemu() {
  local scratch
  scratch=$(mktemp -d)
  (cd "$scratch" && apt-get download -q qemu-user-static >/dev/null)
  dpkg-deb -x "$scratch"/qemu-user-static_*.deb "$scratch/x"
  "${sudo_cmd[@]}" install -m 755 "$scratch/x/usr/bin/qemu-arm-static" "$root/usr/local/bin/qemu-arm"
  rm -rf "$scratch"
}

# The armel root: every package debootstrap fetched, unpacked.
ensure_armel_root() {
  local stamp=$armel_root/etc/kp36-armel-root
  if [[ -f $stamp && $(cat "$stamp") == "bookworm $armel_packages" ]]; then
    echo "armel root: $armel_root (bookworm, reused)"
    return 0
  fi
  local start=$SECONDS
  "${sudo_cmd[@]}" rm -rf "$armel_root" "$armel_root.partial"
  "${sudo_cmd[@]}" debootstrap --foreign --variant=minbase --arch=armel --include="$armel_packages" \
    bookworm "$armel_root.partial" "$mirror" >"$(dirname "$armel_root")/debootstrap-armel.log" 2>&1 ||
    { tail -n 20 "$(dirname "$armel_root")/debootstrap-armel.log"; echo "armel root: debootstrap failed" >&2; exit 1; }
  local deb
  for deb in "$armel_root.partial"/var/cache/apt/archives/*.deb; do
    "${sudo_cmd[@]}" dpkg-deb -x "$deb" "$armel_root.partial"
  done
  "${sudo_cmd[@]}" rm -f "$armel_root.partial"/var/cache/apt/archives/*.deb
  echo "bookworm $armel_packages" | "${sudo_cmd[@]}" tee "$armel_root.partial/etc/kp36-armel-root" >/dev/null
  "${sudo_cmd[@]}" mv "$armel_root.partial" "$armel_root"
  echo "armel root: $armel_root made in $((SECONDS - start)) s ($(du -sh "$armel_root" | cut -f1))"
}

ensure() {
  if [[ -f $stamp && -x $root/usr/local/bin/qemu-arm ]] && [[ $(cat "$stamp") == "$(wanted_stamp)" ]]; then
    echo "build root: $root (bullseye, reused)"
    return 0
  fi
  local start=$SECONDS
  if ! command -v debootstrap >/dev/null; then
    "${sudo_cmd[@]}" apt-get update -qq
    "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends debootstrap >/dev/null
  fi
  if [[ ! -x $root/usr/bin/apt-get ]]; then
    echo "build root: debootstrap $suite into $root"
    "${sudo_cmd[@]}" rm -rf "$root"
    "${sudo_cmd[@]}" mkdir -p "$(dirname "$root")"
    "${sudo_cmd[@]}" debootstrap --variant=minbase --arch=amd64 "$suite" "$root.partial" "$mirror" \
      >"$(dirname "$root")/debootstrap.log" 2>&1 ||
      { tail -n 20 "$(dirname "$root")/debootstrap.log"; echo "build root: debootstrap failed" >&2; exit 1; }
    "${sudo_cmd[@]}" mv "$root.partial" "$root"
  fi
  "${sudo_cmd[@]}" tee "$root/etc/apt/sources.list" >/dev/null <<EOF
deb $mirror $suite main
deb $mirror $suite-updates main
EOF
  echo "build root: installing ${packages[*]}"
  run_in_root bash -c "dpkg --add-architecture armhf && apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends ${packages[*]} >/dev/null &&
    apt-get clean"
  install_qemu
  wanted_stamp | "${sudo_cmd[@]}" tee "$stamp" >/dev/null
  echo "build root: $root made in $((SECONDS - start)) s ($(du -sh "$root" | cut -f1))"
}

case ${1:-} in
  ensure)
    ensure
    ensure_armel_root
    ;;
  run)
    shift
    [[ -f $stamp ]] || { echo "build root: $root is not made (bash scripts/build-root.sh ensure)" >&2; exit 1; }
    run_in_root "$@"
    ;;
  path) echo "$root" ;;
  armel-path) echo "$armel_root" ;;
  *)
    echo "usage: build-root.sh ensure | run CMD ... | path | armel-path" >&2
    exit 2
    ;;
esac
