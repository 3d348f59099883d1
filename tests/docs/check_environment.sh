#!/usr/bin/env bash
# Compares three lists of environment variable names: those the settings code reads (the string
# literals of internal/config/*.cpp that look like variable names), those of the manual page's
# ENVIRONMENT section, and, for the variables this command uses, the manual page's subsection
# against the README's configuration table. Prints every difference; exits 1 on any, 77 (skip)
# when the settings code is not there.
set -euo pipefail
root=${1:?usage: check_environment.sh SOURCE_DIR}
man="$root/docs/s3-ha.1"
readme="$root/README.md"

shopt -s nullglob
sources=("$root"/internal/config/*.cpp)
[ ${#sources[@]} -gt 0 ] || { echo "no settings sources under internal/config"; exit 77; }

code=$(grep -ohE '"[A-Z][A-Z0-9]*(_[A-Z0-9]+)+"' "${sources[@]}" | tr -d '"' | sort -u)

# In the manual page, each variable is a ".TP" entry whose tag line is ".B NAME".
section() {  # the .B tags of the .TP entries between two section or subsection heads
  awk -v start="$1" -v stop="$2" '
    index($0, start) == 1 { on = 1; next }
    on && index($0, stop) == 1 { on = 0 }
    on && prev == ".TP" && $1 == ".B" { print $2 }
    { prev = $0 }' "$man" | sort -u
}
documented=$(section '.SH ENVIRONMENT' '.SH ')
used=$(section '.SS Variables this command uses' '.SS ')
# The README's table rows begin with the variable in backticks, under the heading "## Configuration".
readme_used=$(awk '
    /^## Configuration/ { on = 1; next }
    on && /^##/ { on = 0 }
    on && /^\| `[A-Z][A-Z0-9_]*` \|/ { name = $2; gsub("`", "", name); print name }' "$readme" | sort -u)

failed=0
compare() {  # label-left label-right list-left list-right
  local only_left only_right
  only_left=$(comm -23 <(printf '%s\n' "$3") <(printf '%s\n' "$4"))
  only_right=$(comm -13 <(printf '%s\n' "$3") <(printf '%s\n' "$4"))
  if [ -n "$only_left" ]; then echo "in $1 but not in $2:"; printf '  %s\n' $only_left; failed=1; fi
  if [ -n "$only_right" ]; then echo "in $2 but not in $1:"; printf '  %s\n' $only_right; failed=1; fi
}
compare "internal/config" "the manual page's ENVIRONMENT" "$code" "$documented"
compare "the manual page's variables this command uses" "the README's configuration table" "$used" "$readme_used"
echo "settings code: $(printf '%s\n' "$code" | wc -l) names; manual page: $(printf '%s\n' "$documented" | wc -l)," \
     "of which used: $(printf '%s\n' "$used" | wc -l); README table: $(printf '%s\n' "$readme_used" | wc -l)"
exit "$failed"
