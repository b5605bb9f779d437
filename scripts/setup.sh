#!/usr/bin/env bash
# Installs what building and testing need, and nothing that is already there: the Debian
# packages for Asio, GoogleTest and Chromium, and a virtual environment with the Python tools.
set -euo pipefail
cd "$(dirname "$0")/.."

VENV=${VENV:-build/venv}
PYTHON=${PYTHON:-python3}

need_apt=()
[ -f /usr/include/asio.hpp ] || need_apt+=(libasio-dev)
[ -f /usr/include/gtest/gtest.h ] || need_apt+=(libgtest-dev)
# The run report's browser test opens pages in headless Chromium.
command -v chromium >/dev/null || need_apt+=(chromium)
scripts/apt-install.sh "${need_apt[@]}"

if [ ! -x "$VENV/bin/python" ]; then
    "$PYTHON" -m venv "$VENV"
fi
# Build tools and test runners; pip skips what is already satisfied. CMakePresets.json needs
# cmake 3.25.
"$VENV/bin/python" -m pip install -q --disable-pip-version-check \
    "cmake>=3.25" ninja "scikit-build-core>=0.9" \
    "pytest>=7" "pytest-asyncio>=0.23" "pytest-timeout>=2"
