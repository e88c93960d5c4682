# shellcheck shell=bash
# Sourced by install-deps.sh (and by its test): where this machine gets Debian 12 from.

# debian_mirror <apt configuration folder, normally /etc/apt>
# Prints the URI of the first enabled binary source that serves Debian 12's own suite "bookworm"
# (the main archive: the security archive serves bookworm-security, updates and backports have
# suites of their own), so that further suites and components of the same archive are fetched
# from the mirror the machine already uses, a local one included. Sources are read in apt's order:
# sources.list, then the one-line *.list and deb822 *.sources files of sources.list.d by name.
# A CD-ROM source is passed over: it carries no other suite. With no such source it says so on
# standard error and returns 1.
debian_mirror() {
  local etc=$1
  local file uri
  local files=()
  if [ -f "$etc/sources.list" ]; then files+=("$etc/sources.list"); fi
  for file in "$etc"/sources.list.d/*; do
    case $file in *.list | *.sources) if [ -f "$file" ]; then files+=("$file"); fi ;; esac
  done
  for file in "${files[@]}"; do
    case $file in
      *.sources) uri=$(_debian_mirror_deb822 <"$file") ;;
      *) uri=$(_debian_mirror_one_line <"$file") ;;
    esac
    if [ -n "$uri" ]; then
      echo "$uri"
      return 0
    fi
  done
  echo "No apt source serves Debian 12 (suite bookworm, binary packages) in $etc/sources.list" \
    "or $etc/sources.list.d/; add the Debian mirror this machine should use there." >&2
  return 1
}

# One-line format: deb [option=value ...] uri suite [component ...]; "#" starts a comment.
_debian_mirror_one_line() {
  awk '
    { sub(/#.*/, "") }
    $1 == "deb" {
      i = 2
      if ($i ~ /^\[/) {
        while (i <= NF && $i !~ /\]$/) i++
        i++
      }
      if ($(i + 1) == "bookworm" && $i !~ /^cdrom:/) { print $i; exit }
    }'
}

# deb822 format: stanzas of "Field: value" lines (field names in any case) parted by blank lines;
# a line that starts with a blank continues the field above (an inline key), "#" lines are comments.
_debian_mirror_deb822() {
  awk '
    function has(list, word,   n, i, w) {
      n = split(list, w, /[ \t]+/)
      for (i = 1; i <= n; i++) if (w[i] == word) return 1
      return 0
    }
    function stanza_end(   n, i, u) {
      if (!found && enabled && has(types, "deb") && has(suites, "bookworm")) {
        n = split(uris, u, /[ \t]+/)
        for (i = 1; i <= n; i++) {
          if (u[i] != "" && u[i] !~ /^cdrom:/) { print u[i]; found = 1; break }
        }
      }
      types = ""; uris = ""; suites = ""; enabled = 1
    }
    BEGIN { enabled = 1 }
    /^#/ { next }
    /^[ \t]*$/ { stanza_end(); next }
    /^[ \t]/ { next }
    {
      colon = index($0, ":")
      if (colon == 0) next
      field = tolower(substr($0, 1, colon - 1))
      value = substr($0, colon + 1)
      gsub(/^[ \t]+|[ \t]+$/, "", value)
      if (field == "types") types = value
      else if (field == "uris") uris = value
      else if (field == "suites") suites = value
      else if (field == "enabled") enabled = tolower(value) != "no"
    }
    END { stanza_end() }'
}
