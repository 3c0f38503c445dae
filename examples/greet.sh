#!/bin/sh
# Reads the task's JSON input on standard input and prints a result document
# with one follow-up task. Standard error is kept as the task's log.
input=$(cat)
echo "greeting task input: $input" >&2
printf '{"data": {"greeting": "hello", "input": %s}, "new_tasks": [{"queue": "archive", "data": {"archived": %s}}]}\n' "$input" "$input"
