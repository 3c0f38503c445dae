#!/bin/sh
# Completes every task without output data of its own.
cat >/dev/null
echo "archived" >&2
echo '{"data": null}'
