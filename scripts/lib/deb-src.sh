# Makes Debian's source packages available to apt-get source: when apt has no deb-src
# entries, they are added (sources.list.d/quelbrin-deb-src) for the Debian archive that apt
# already uses, and for no other host. Sourced by scripts/setup, which runs as root.

deb_src_fail() { printf 'setup: FAILED: %s\n' "$*" >&2; exit 1; }

# URIs that apt itself reports as Debian's archive.
debian_archive_uris()
{
    apt-cache policy | awk '
        $1 ~ /^[0-9]+$/ && $2 ~ /:\/\// { uri = $2; next }
        /^ *release / && uri != "" { if ($0 ~ /o=Debian,/) print uri; uri = "" }' | sort -u
}

# deb822 stanzas of *.sources files that point at those URIs, retyped as deb-src.
deb_src_stanzas()
{
    local uris=$1 file
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -e "$file" ] || continue
        awk -v uris=" $uris " '
            function flush()
            {
                if (types ~ /(^| )deb( |$)/ && types !~ /deb-src/ && enabled != "no" && keep)
                    printf "Types: deb-src\n%s\n", body
                types = ""; enabled = ""; body = ""; keep = 0
            }
            /^[ \t]*$/ { flush(); next }
            /^#/ { next }
            /^Types:/ { types = substr($0, 7); next }
            /^Enabled:/ { enabled = tolower($2) }
            /^URIs:/ { for (i = 2; i <= NF; ++i) if (index(uris, " " $i " ")) keep = 1 }
            { body = body $0 "\n" }
            END { flush() }' "$file"
    done
}

# One-line "deb" entries that point at those URIs, as "deb-src" entries.
deb_src_lines()
{
    local uris=$1 file
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -e "$file" ] || continue
        awk -v uris=" $uris " '
            $1 == "deb" {
                uri = ($2 ~ /^\[/) ? "" : $2
                for (i = 2; i <= NF && uri == ""; ++i) if ($i ~ /\]$/) uri = $(i + 1)
                if (index(uris, " " uri " ")) { sub(/deb/, "deb-src"); print }
            }' "$file"
    done
}

# apt-get source needs deb-src entries; they are made from the archive apt already uses.
ensure_deb_src()
{
    [ -n "$(apt-cache showsrc hidapi 2>/dev/null)" ] && return 0

    local uris stanzas lines
    uris=$(debian_archive_uris | tr '\n' ' ')
    [ -n "$uris" ] || deb_src_fail "apt knows no Debian archive to take source packages from"
    stanzas=$(deb_src_stanzas "$uris")
    lines=$(deb_src_lines "$uris")

    echo "setup: adding deb-src entries for $uris"
    local base=/etc/apt/sources.list.d/quelbrin-deb-src
    [ -z "$stanzas" ] || printf '%s\n' "$stanzas" | tee "$base.sources" >/dev/null
    [ -z "$lines" ] || printf '%s\n' "$lines" | tee "$base.list" >/dev/null
    apt-get update -qq
    [ -n "$(apt-cache showsrc hidapi 2>/dev/null)" ] || deb_src_fail "no source packages after adding deb-src entries"
}

