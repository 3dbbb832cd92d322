#!/usr/bin/env bash
# Fails on any C++ file that differs from .clang-format; tools/format.sh
# rewrites them in place.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -- '*.h' '*.cpp')
if ! clang-format-14 --dry-run --Werror "${files[@]}"; then
  echo "check-format: the files above differ from .clang-format; run tools/format.sh" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files as .clang-format has them"
