#!/usr/bin/env bash
# Installs Debian packages through apt-get, as root or through sudo. The setup scripts decide
# what is missing and call this with it; with no package it does nothing.
# Usage: scripts/apt-install.sh [apt-get install option...] PACKAGE...
# (for instance scripts/apt-install.sh --no-install-recommends clang-19)
set -euo pipefail

options=()
while [ $# -gt 0 ] && [ "${1#-}" != "$1" ]; do
    options+=("$1")
    shift
done
[ $# -gt 0 ] || exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
echo "installing Debian packages: $*"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${options[@]}" "$@"
