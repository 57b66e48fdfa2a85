#!/usr/bin/env bash
# Installs the build into an empty folder with `cmake --install --strip` and checks it.
#   install-tree.sh BUILD_DIR STAGE_DIR REPO_ROOT PYTHON3
set -uo pipefail
build=$1
stage=$2
root=$3
python=$4

rm -rf "$stage"
cmake --install "$build" --prefix "$stage" --strip >"$stage.log" 2>&1 \
    || { cat "$stage.log" >&2; echo "FAIL: cmake --install" >&2; exit 1; }
"$python" "$root/tests/install/check_install.py" "$stage" "$root"
