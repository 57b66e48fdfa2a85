# Sourced by scripts/build and scripts/fuzz: how a build folder is configured.

# Whether compiles go through the compiler cache: where ccache is installed, its folder
# (outside the tree) can be written, and QUELBRIN_CCACHE is not 0. A cache that cannot be
# used is left out, never a reason to fail.
ccache_usable()
{
    [ "${QUELBRIN_CCACHE:-1}" != 0 ] || return 1
    command -v ccache >/dev/null || return 1
    local dir
    dir=$(ccache -k cache_dir 2>/dev/null) || return 1
    [ -n "$dir" ] && mkdir -p "$dir" 2>/dev/null && [ -w "$dir" ]
}

# cmake_cache_setting: -DQUELBRIN_CCACHE=ON or OFF, as ccache_usable says.
cmake_cache_setting()
{
    if ccache_usable; then echo -DQUELBRIN_CCACHE=ON; else echo -DQUELBRIN_CCACHE=OFF; fi
}

# cache_setting_changed BUILD-DIR SETTING: true when the folder was configured otherwise.
cache_setting_changed()
{
    local value=${2#-DQUELBRIN_CCACHE=}
    ! grep -qx "QUELBRIN_CCACHE:BOOL=$value" "$1/CMakeCache.txt" 2>/dev/null
}

# use_generator BUILD-DIR: sets generator to CMake's arguments for Ninja where it is installed.
# A folder configured by another generator (older checkouts made them with Make) starts
# afresh: CMake refuses to switch in place.
use_generator()
{
    generator=()
    command -v ninja >/dev/null || return 0
    generator=(-G Ninja)
    if [ -f "$1/CMakeCache.txt" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$1/CMakeCache.txt"; then
        rm -rf "$1/CMakeCache.txt" "$1/CMakeFiles"
    fi
}
