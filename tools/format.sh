#!/bin/sh
# Applies the repository's .clang-format to every C++ file under version
# control, or with --check lists the files that drift from it and exits 1.
set -eu
cd "$(dirname "$0")/.."
FORMAT=${CLANG_FORMAT:-clang-format}
if [ "${1:-}" = --check ]; then
  drift=$(git ls-files '*.cpp' '*.h' '*.hpp' | while read -r f; do
    "$FORMAT" --style=file "$f" | cmp -s - "$f" || echo "$f"
  done)
  if [ -n "$drift" ]; then
    echo "These files drift from .clang-format (run tools/format.sh):" >&2
    echo "$drift" >&2
    exit 1
  fi
  exit 0
fi
git ls-files '*.cpp' '*.h' '*.hpp' | xargs "$FORMAT" --style=file -i
