#!/usr/bin/env bash
# Checks every folder's includes against who may use whom (the design's layout table): a quoted
# include names a file of the project, by a path from the top or from the including file's folder,
# and the folder it lies in must be the includer's own or one it may use.
#   tests/layering.sh TOP
set -u
top=${1:-$(cd "$(dirname "$0")/.." && pwd)}
declare -A allowed=(
  [platform]=""
  [foundation]="platform"
  # A search's handle keeps the client's answers as the protocol's own FSINFO records (one
  # header per protocol, never a second copy of a layout), so handles/ reads protocol/ too.
  [handles]="foundation platform protocol"
  [protocol]="platform"
  [driver]="protocol handles foundation platform"
  [dosnames]="platform"
  [machine]="platform dosnames"
  [win32]="machine platform"
  [quillbox]="win32 protocol dosnames platform"
  [fuse]="win32 dosnames"
  [host]="platform foundation handles protocol driver dosnames machine win32 quillbox fuse"
)
bad=0
for folder in "${!allowed[@]}"; do
  [ -d "$top/$folder" ] || continue
  while IFS= read -r file; do
    dir=$(dirname "$file")
    while IFS= read -r inc; do
      # A path from the including file's folder when it names a file there, else from the top.
      if [ -e "$dir/$inc" ]; then
        target=$(realpath -m --relative-to="$top" "$dir/$inc")
      else
        target=$(realpath -m --relative-to="$top" "$top/$inc")
      fi
      used=${target%%/*}
      [ "$used" = "$target" ] && continue # a file at the top: not a folder's
      [ "$used" = "$folder" ] && continue
      ok=0
      for a in ${allowed[$folder]}; do [ "$a" = "$used" ] && ok=1; done
      if [ $ok -eq 0 ]; then
        echo "${file#$top/}: includes $inc, but $folder/ may not use $used/"
        bad=1
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
  done < <(find "$top/$folder" -name '*.cpp' -o -name '*.h' | sort)
done
[ $bad -eq 0 ] && echo "every folder includes only what it may use"
exit $bad
