#!/usr/bin/env bash
# Checks that every source file includes only from its own layer or a lower one.
# Prints each include that reaches up or across, and fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

# Folder → the folders its files may include from (besides its own).
core="protocol platform"
declare -A allowed=(
  [protocol]="$core"
  [platform]="$core"
  [drives]="drives/formats $core"
  [drives/formats]="$core"
  [printer]="$core"
  [link]="$core"
  [server]="drives drives/formats printer link $core"
  [control]="server drives drives/formats printer link $core"
  [headless]="server drives drives/formats printer link $core"
  [gui]="server drives drives/formats printer link $core"
  [drives/gui]="gui server drives drives/formats printer link $core"
  [printer/gui]="gui server drives drives/formats printer link $core"
  [app]="drives/gui printer/gui gui control headless server drives drives/formats printer link $core"
)

bad=0
for folder in "${!allowed[@]}"; do
  [ -d "$folder" ] || continue
  for file in "$folder"/*.h "$folder"/*.cpp; do
    [ -e "$file" ] || continue
    while IFS= read -r inc; do
      target=$(dirname "$inc")
      ok=0
      for a in "$folder" ${allowed[$folder]}; do
        [ "$target" = "$a" ] && ok=1
      done
      if [ $ok -eq 0 ]; then
        echo "$file includes $inc, which lies outside its layer"
        bad=1
      fi
    done < <(sed -n 's/^#include "\([a-z]*\(\/[a-z]*\)*\/[A-Za-z0-9_]*\.h\)"/\1/p' "$file")
  done
done
# Every source folder must be known here, so that a new one gets its rule.
for dir in $(git ls-files '*.cpp' '*.h' | grep -v '^tests/\|^bench/' | xargs -n1 dirname | sort -u); do
  [ -n "${allowed[$dir]+x}" ] || { echo "$dir has no layer rule in $0"; bad=1; }
done
exit $bad
