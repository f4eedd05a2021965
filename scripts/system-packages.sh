#!/usr/bin/env bash
# Installs, from the distribution (Debian or Ubuntu), what building tarvex needs
# beyond PyPI, plus any packages named on the command line; nothing that is
# already there. PyPI's oneTBB wheels are x86-64 only, so elsewhere the build
# links the system's oneTBB.
#
#   bash scripts/system-packages.sh [PACKAGE...]
set -euo pipefail

packages=("$@")
case "$(uname -m)" in x86_64 | amd64) ;; *) packages+=(libtbb-dev) ;; esac
missing=()
for pkg in "${packages[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
[ ${#missing[@]} -gt 0 ] || exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
