# Debian 12's source packages through apt alone, for the Windows builds of
# scripts/windows-deps and scripts/windows-libdeflate: a deb-src list and
# package lists of the caller's own (the system's apt lists are not changed).
# The caller defines say() for its messages.
#   debian_sources_cache NAME   sets base to the cache folder NAME (under
#                               CORVANE_CACHE, /var/cache/corvane by default,
#                               or the user's own cache when that can't be
#                               written) and makes its apt folders
#   debian_sources_lists        refreshes the lists when over a day old; an
#                               older copy serves when the mirror can't be
#                               reached
#   debian_source_version PKG   the version apt-get source would fetch
# After debian_sources_cache, apt_opts holds apt-get's options for the lists.

debian_sources_cache() {
  local cache=${CORVANE_CACHE:-/var/cache/corvane}
  # Another user than root who can't write the system's cache keeps their own.
  mkdir -p "$cache" 2>/dev/null || true
  if [ ! -w "$cache" ]; then
    [ -z "${CORVANE_CACHE:-}" ] || { say "can't write $cache"; exit 1; }
    cache=${XDG_CACHE_HOME:-$HOME/.cache}/corvane
  fi
  base=$cache/$1
  mkdir -p "$base/apt/lists/partial"
  # A deb-src list of bookworm's main archive, with the mirror and key of the
  # system's own list (its first entry). The release's sources, not those of
  # the security archive, whose pool may lag behind its lists on a mirror.
  local src_list=$base/apt/src.sources system_list=/etc/apt/sources.list.d/debian.sources
  [ -f "$system_list" ] || { say "no $system_list to take the mirror from"; exit 1; }
  local uris signed
  uris=$(awk '/^URIs:/ {print $2; exit}' "$system_list")
  signed=$(awk '/^Signed-By:/ {print $2; exit}' "$system_list")
  printf 'Types: deb-src\nURIs: %s\nSuites: bookworm\nComponents: main\nSigned-By: %s\n' \
    "$uris" "$signed" >"$src_list.new.$$"
  if ! cmp -s "$src_list.new.$$" "$src_list"; then rm -f "$base/apt/updated"; fi
  mv "$src_list.new.$$" "$src_list"
  apt_opts=(-o "Dir::Etc::sourcelist=$src_list" -o Dir::Etc::sourceparts=-
    -o "Dir::State::Lists=$base/apt/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
    -o APT::Sandbox::User=root)
}

debian_sources_lists() {
  local stamp=$base/apt/updated
  [ -z "$(find "$stamp" -mmin -1440 2>/dev/null)" ] || return 0
  if apt-get "${apt_opts[@]}" -qq update >&2; then
    touch "$stamp"
  elif [ -f "$stamp" ]; then
    say "the source lists could not be refreshed: using those of $(date -r "$stamp" +%F)"
  else
    say "the source lists could not be fetched"; exit 1
  fi
}

# The .dsc name of --print-uris, without the package's name.
debian_source_version() {
  local dsc
  dsc=$(cd "$base" && apt-get "${apt_opts[@]}" -qq source --print-uris "$1" |
    awk '{print $2}' | grep '\.dsc$' | head -n1) || true
  [ -n "$dsc" ] || { say "no source package $1"; exit 1; }
  dsc=${dsc%.dsc}
  echo "${dsc#*_}"
}
