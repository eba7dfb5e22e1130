#!/usr/bin/env bash
# Checks that every C++ source of the tree is formatted in the one style of .clang-format.
set -euo pipefail
case "${1:-}" in
  "") ;;
  -h | --help)
    echo "usage: tools/check-style.sh"
    echo
    echo "Checks, without changing them, that the C++ sources git tracks are formatted in the style of"
    echo ".clang-format (clang-format --dry-run -Werror); \`clang-format -i FILE...\` formats them. It takes no"
    echo "options; -h and --help print this text."
    exit 0
    ;;
  *)
    echo "usage: tools/check-style.sh (no options; tools/check-style.sh --help says what it does)" >&2
    exit 2
    ;;
esac
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
echo "style: $(git ls-files -- '*.cpp' '*.h' | wc -l) files formatted"
