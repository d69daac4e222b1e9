#!/bin/sh
# Runs a command where /proc shows nothing, as on macOS: in a mount
# namespace of its own (inside a user namespace, so no privilege is needed)
# with an empty file system over /proc. Ends with 77, which ctest counts as
# a skip, where the system allows no such namespace.
#   agent/without_proc.sh COMMAND [ARG...]
if ! unshare -rm sh -c 'mount -t tmpfs -o size=16k nuvra-no-proc /proc' \
    >/dev/null 2>&1; then
  echo "SKIP: no private mount namespace here (unshare -rm)"
  exit 77
fi
exec unshare -rm sh -c \
  'mount -t tmpfs -o size=16k nuvra-no-proc /proc && exec "$@"' sh "$@"
