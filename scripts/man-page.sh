#!/usr/bin/env bash
# man-page.sh PROGRAM DEFAULT_YAML EXTRA_H2M OUT
# Writes the manual page vestibar(1), gzipped, to OUT. The synopsis and options come from the program's own
# --help and --version (help2man); the CONFIGURATION section from config/default.yaml, whose comments document
# every key beside its default; EXTRA_H2M adds the sections neither of them holds.
set -euo pipefail
program=$1 defaults=$2 extra=$3 out=$4

include=$(mktemp)
trap 'rm -f "$include" "$include.1"' EXIT

# roff: a backslash is written \e, a hyphen \- (what the user types is a minus), a path is not hyphenated
# (\%), and a text line must not start with a dot or an apostrophe.
awk '
  function roff(text) {
    gsub(/\\/, "\\e", text); gsub(/-/, "\\-", text); gsub(/[^ ]*\/[^ ]*/, "\\%&", text); return text
  }
  function line(text) { if (text ~ /^[.'"'"']/) text = "\\&" text; print text }
  BEGIN { in_header = 1; print "[CONFIGURATION]" }
  in_header && /^#/ { sub(/^# ?/, ""); line(roff($0)); next }
  in_header { in_header = 0; print ".PP"; print "Keys, their defaults and their meaning:"; next }
  /^[a-z-]+:[ \t]*$/ { section = $0; sub(/:.*/, "", section); next }
  /^  # / { sub(/^  # /, ""); comment = comment (comment == "" ? "" : " ") roff($0); next }
  /^  [a-z-]+: / {
    key = $0; sub(/^  /, "", key); sub(/:.*/, "", key)
    value = $0; sub(/^  [a-z-]+: /, "", value)
    print ".TP"
    print "\\fB" roff(section "." key) "\\fR = " roff(value)
    line(comment)
    comment = ""
  }
' "$defaults" >"$include"
cat "$extra" >>"$include"

help2man --no-info --no-discard-stderr --include="$include" \
  --name="local preprocessor between coding assistants and a remote chat-completions API" \
  --output="$include.1" "$program"
gzip -9n <"$include.1" >"$out"
