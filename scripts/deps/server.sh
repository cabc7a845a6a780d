#!/usr/bin/env bash
# Fetches Debian's source package of PostgreSQL 15 for the project's server
# build (contrib/server/build-server).  The source entry is derived from the
# machine's own Debian package sources: every "deb" entry gets a matching
# "deb-src" entry, so the source comes from the same archive and release
# line as the installed packages.  Nothing else is downloaded.
# Idempotent: an existing entry is kept and a source already fetched is not
# fetched again.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dest=$root/contrib/server/build/source
package=postgresql-15

sudo=()
((EUID != 0)) && command -v sudo >/dev/null && sudo=(sudo)

have_src() {
  grep -rqsE '^[[:space:]]*(Types:.*deb-src|deb-src[[:space:]])' /etc/apt/sources.list /etc/apt/sources.list.d/
}
updated=0
if ! have_src; then
  # deb822 files: every stanza whose types include "deb", copied as deb-src
  stanzas=""
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -e $f ]] || continue
    stanzas+=$(awk -v RS= -v ORS='\n\n' '
      /(^|\n)Types:[^\n]*[ \t]deb([ \t]|\n|$)/ {
        gsub(/(^|\n)#[^\n]*/, "")
        sub(/Types:[^\n]*/, "Types: deb-src")
        print
      }' "$f")$'\n'
  done
  # one-line entries of sources.list
  lines=""
  [[ -e /etc/apt/sources.list ]] && lines=$(sed -nE 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' /etc/apt/sources.list)
  if [[ -z ${stanzas//[[:space:]]/} && -z $lines ]]; then
    echo "server.sh: no Debian package source found to derive a deb-src entry from" >&2
    exit 1
  fi
  if [[ -n ${stanzas//[[:space:]]/} ]]; then
    printf '%s' "$stanzas" | "${sudo[@]}" tee /etc/apt/sources.list.d/quorlen-server-src.sources >/dev/null
  fi
  if [[ -n $lines ]]; then
    printf '%s\n' "$lines" | "${sudo[@]}" tee /etc/apt/sources.list.d/quorlen-server-src.list >/dev/null
  fi
  echo "server.sh: added deb-src entries for the Debian archive"
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -q
  updated=1
fi

# Every version the archive lists, newest first.  A source already fetched
# is kept; otherwise the newest version whose files can be fetched is taken
# (a mirror may list a security update whose source files it does not hold).
versions() { apt-cache showsrc "$package" 2>/dev/null | sed -n 's/^Version: //p' | sort -Vru; }
mapfile -t all < <(versions)
if ((${#all[@]} == 0 && updated == 0)); then
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -q
  mapfile -t all < <(versions)
fi
((${#all[@]})) || { echo "server.sh: no source package $package in the configured archive" >&2; exit 1; }
for version in "${all[@]}"; do
  if [[ -e $dest/${package}_${version#*:}.dsc ]]; then
    echo "server.sh: $package $version source present"
    exit 0
  fi
done
mkdir -p "$dest"
for version in "${all[@]}"; do
  if (cd "$dest" && apt-get source --download-only -q "$package=$version" >"$dest/fetch.log" 2>&1); then
    rm -f "$dest/fetch.log"
    echo "server.sh: fetched $package $version"
    exit 0
  fi
  echo "server.sh: $package $version could not be fetched, trying an older version"
done
cat "$dest/fetch.log" >&2
echo "server.sh: no version of $package could be fetched" >&2
exit 1
