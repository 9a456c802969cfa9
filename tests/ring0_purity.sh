#!/usr/bin/env bash
# Fails when a ring-0 library references the host allocator, exceptions, RTTI or the C++
# standard library: ring-0 code gets memory only from the kit's heap operators.
set -u
bad=0
for lib in "$@"; do
  [ -f "$lib" ] || continue
  hits=$(nm -u "$lib" 2>/dev/null | awk '{print $2}' |
    grep -E '^(malloc|calloc|realloc|free|_Znwj|_Znaj|_ZdlPv|_ZdaPv|_ZdlPvj|_ZdaPvj|__cxa_throw|__cxa_allocate_exception|__cxa_begin_catch|__gxx_personality_v0|__cxa_guard_acquire|_ZTI.*|_ZSt.*|_ZNSt.*|_ZNKSt.*)$' |
    sort -u)
  if [ -n "$hits" ]; then
    echo "$(basename "$lib") references what ring-0 code must not use:"
    echo "$hits" | sed 's/^/  /'
    bad=1
  fi
done
[ $bad -eq 0 ] && echo "ring-0 libraries are clean"
exit $bad
