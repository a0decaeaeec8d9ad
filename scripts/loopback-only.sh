#!/bin/sh
# Runs a command in a network namespace of its own with only loopback up, so nothing it starts can
# reach beyond 127.0.0.1; TARNLEX_LOOPBACK_ONLY=1 tells it so. Where no such namespace can be made
# (no privilege), it runs without, and the test skips with that reason.
if unshare -n true 2>/dev/null; then
    exec unshare -n sh -c 'ip link set lo up && TARNLEX_LOOPBACK_ONLY=1 exec "$@"' sh "$@"
fi
exec "$@"
