#!/usr/bin/env bash
# Usage: debian_mirror_test.sh <scripts/debian-mirror.sh>
# Runs debian_mirror over sample apt configurations, one-line and deb822, each written into a
# folder of its own, and compares the mirror it finds (or its refusal) with the one expected.
set -euo pipefail
# shellcheck source=/dev/null
source "$1"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
etc=

# new_case: an empty apt configuration folder for the next case.
new_case() {
  etc=$(mktemp -d "$work/etc.XXXXXX")
  mkdir -p "$etc/sources.list.d"
}

# expect <case name> <URI, or "none" for a refusal>
expect() {
  local name=$1 want=$2 got status=0
  got=$(debian_mirror "$etc" 2>"$work/stderr") || status=$?
  if [ "$want" = none ]; then
    if [ $status -eq 0 ] || ! grep -q 'bookworm' "$work/stderr"; then
      echo "FAIL $name: wanted a refusal naming bookworm, got status $status, '$got'," \
        "stderr '$(cat "$work/stderr")'"
      failures=$((failures + 1))
    fi
  elif [ $status -ne 0 ] || [ "$got" != "$want" ]; then
    echo "FAIL $name: wanted '$want', got status $status, '$got'"
    failures=$((failures + 1))
  fi
}

new_case
cat >"$etc/sources.list" <<'EOF'
# deb http://commented.example/debian bookworm main
deb-src http://source-only.example/debian bookworm main
deb http://security.example/debian-security bookworm-security main
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://backports.example/debian bookworm-backports main
deb [ arch=amd64 ] http://mirror.example/debian/ bookworm main contrib # the main archive
deb http://later.example/debian bookworm main
EOF
expect "one-line: comments, deb-src, other suites and options skipped" http://mirror.example/debian/

new_case
cat >"$etc/sources.list.d/debian.sources" <<'EOF'
Types: deb
URIs: http://security.example/debian-security
Suites: bookworm-security
Components: main

Types: deb
# http://snapshot.example/archive/debian/20250520T000000Z
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
expect "deb822: security stanza first, then the main archive" http://mirror.example/debian

new_case
cat >"$etc/sources.list.d/debian.sources" <<'EOF'
Types: deb
URIs: http://disabled.example/debian
Suites: bookworm
Enabled: no

Types: deb-src
URIs: http://source-only.example/debian
Suites: bookworm

Types: deb
URIs: http://keyed.example/debian
Suites: bookworm-updates
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 Suites: bookworm
 URIs: http://inside-the-key.example/debian
 -----END PGP PUBLIC KEY BLOCK-----

types: deb deb-src
uris:http://local.example/debian http://second.example/debian
suites: bookworm
EOF
expect "deb822: disabled, source-only and key lines skipped; any case; first URI" \
  http://local.example/debian

new_case
echo "# nothing here" >"$etc/sources.list"
cat >"$etc/sources.list.d/a.list" <<'EOF'
deb cdrom:[Debian GNU/Linux 12.5.0 _Bookworm_ - Official amd64 DVD Binary-1]/ bookworm main
deb cdrom:[Debian_12]/ bookworm main
EOF
echo "deb http://old.example/debian bookworm main" >"$etc/sources.list.d/b.list.disabled"
printf 'Types: deb\nURIs: http://parts.example/debian\nSuites: bookworm\n' >"$etc/sources.list.d/c.sources"
echo "deb http://last.example/debian bookworm main" >"$etc/sources.list.d/d.list"
expect "parts by name: CD-ROM and files of other names passed over" http://parts.example/debian

new_case
echo "deb http://first.example/debian bookworm main" >"$etc/sources.list"
echo "deb http://part.example/debian bookworm main" >"$etc/sources.list.d/a.list"
expect "sources.list before sources.list.d" http://first.example/debian

new_case
expect "no sources at all" none

new_case
cat >"$etc/sources.list" <<'EOF'
deb http://security.example/debian-security bookworm-security main
deb http://mirror.example/debian bookworm-updates main
deb http://mirror.example/debian trixie main
EOF
printf 'Types: deb\nURIs: http://mirror.example/debian\nSuites: bookworm\nEnabled: no\n' \
  >"$etc/sources.list.d/debian.sources"
expect "no source serves bookworm itself" none

if [ $failures -ne 0 ]; then
  exit 1
fi
echo "all cases passed"
