#!/bin/sh
# Lists the C++ files of the tree that .clang-format would change and fails
# when there are any. To apply the format, run clang-format -i on them:
#   ./scripts/check-format.sh | xargs -r clang-format -i
set -eu
cd "$(dirname "$0")/.."
format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$format" ]; then
  echo "check-format: clang-format is not installed" >&2
  exit 2
fi
status=0
files=$(find . -path ./build -prune -o -path ./.git -prune -o \( -name '*.cc' -o -name '*.h' \) -print | sort)
[ -n "$files" ] || { echo "check-format: no C++ files found" >&2; exit 2; }
for file in $files; do
  if ! "$format" --dry-run --Werror "$file" >/dev/null 2>&1; then
    echo "$file"
    status=1
  fi
done
exit $status
