# Shared steps of scripts/run, scripts/test and scripts/package: install what is missing, configure,
# build, package.
# Sourced, not run.

KESTRUNE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Installs every package of scripts/packages.txt that is not installed yet.
kestrune_install_packages() {
    local wanted missing=()
    wanted=$(grep -v -e '^#' -e '^[[:space:]]*$' "$KESTRUNE_ROOT/scripts/packages.txt")
    for package in $wanted; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages. Install them as root with:" >&2
        echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    echo "Installing: ${missing[*]}"
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# kestrune_build DIR [cmake options...]: configures DIR once, then builds it. KESTRUNE_TARGET, when
# set, names the one target to build.
kestrune_build() {
    local dir=$1
    shift
    if [ ! -f "$dir/CMakeCache.txt" ]; then
        cmake -S "$KESTRUNE_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
    fi
    cmake --build "$dir" -j "$(nproc)" ${KESTRUNE_TARGET:+--target "$KESTRUNE_TARGET"}
}

# kestrune_package DIR: builds the Debian package of the build in DIR and prints its path.
kestrune_package() {
    local dir=$1
    (cd "$dir" && cpack -G DEB --config CPackConfig.cmake >&2)
    ls -t "$dir"/kestrune_*.deb | head -n 1
}
