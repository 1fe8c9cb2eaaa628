#!/bin/sh
# Writes a help2man include file with a COMMANDS section: each subcommand of
# the corvane program PROGRAM with its whole --help, and a SEE ALSO section.
#   subcommands.sh PROGRAM OUTPUT
set -eu
program=$1
output=$2
{
  echo '[COMMANDS]'
  "$program" --help | awk '/^Subcommands:/ { on = 1; next } on && NF == 0 { exit } on { print $1 }' |
    while read -r command; do
      echo ".SS \"corvane $command\""
      echo '.nf'
      # Lines as they are: a leading dot or quote and backslashes escaped.
      "$program" "$command" --help | sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^\([.']\)/\\\\\&\1/"
      echo '.fi'
    done
  echo '[SEE ALSO]'
  echo '.BR gatetally (1),'
  echo '.BR corvane_probe (1)'
} >"$output"
