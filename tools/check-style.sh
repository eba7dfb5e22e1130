#!/usr/bin/env bash
# Checks that every C++ source of the tree is formatted in the one style of .clang-format.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
echo "style: $(git ls-files -- '*.cpp' '*.h' | wc -l) files formatted"
