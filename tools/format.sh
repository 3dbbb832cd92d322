#!/usr/bin/env bash
# Applies .clang-format to every C++ file in the tree.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z -- '*.h' '*.cpp' | xargs -0 clang-format-14 -i
