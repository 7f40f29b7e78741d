# Gets a Debian 12 machine ready to build: its packages, and zlib's source.

readonly packages=(
    clang-22 lld-22 llvm-22 libc++-22-dev clang-format-22 clang-tidy-22 cmake ninja-build
    genext2fs e2fsprogs gxemul gdb-multiarch libgtest-dev libcli11-dev libelf-dev bzip2 tshark
    iproute2 iputils-ping python3
)
readonly zlib_archive=zlib_1.2.13.dfsg.orig.tar.bz2
readonly zlib_sha256=71feb7947e3c00ef125f83b79a4e529bde31171e5babe48b391f06758d1ab0a1
readonly zlib_source=${XDG_CACHE_HOME:-${HOME:-$build}/.cache}/orvek/zlib-1.2.13

install_packages() {
    local installed package missing=() as_root=()
    command -v dpkg-query >/dev/null || die "this machine is not Debian 12; it needs: ${packages[*]}"
    installed=$(dpkg-query -W -f '${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null) || true
    for package in "${packages[@]}"; do
        [[ $'\n'$installed == *$'\n'"$package installed"* ]] || missing+=("$package")
    done
    ((${#missing[@]})) || return 0

    say "installing ${missing[*]}"
    ((EUID == 0)) || as_root=(sudo)
    "${as_root[@]}" apt-get update || say "some package lists could not be updated; going on"
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y --no-install-recommends "${missing[@]}" || die "cannot install the packages"
}

# Asks the machine's own package mirrors for the source, through a private list and private state so
# that no privilege is needed and nothing of the machine's set-up changes.
fetch_zlib() (
    [[ ! -d $zlib_source ]] || exit 0
    say "fetching zlib into $zlib_source"
    make_scratch
    cd "$scratch"
    mkdir -p lists/partial cache source
    apt-get indextargets --no-release-info --format 'deb-src $(REPO_URI) $(RELEASE) main' |
        grep ' bookworm main$' | sort -u >sources.list || die "no Debian 12 mirror is configured"

    local private=(-q -o "Dir::Etc::SourceList=$scratch/sources.list" -o Dir::Etc::SourceParts=/dev/null
        -o "Dir::State::Lists=$scratch/lists" -o "Dir::Cache=$scratch/cache" -o "APT::Sandbox::User=$(id -un)")
    apt-get "${private[@]}" update || true
    apt-get "${private[@]}" source --download-only zlib/bookworm || die "cannot download zlib"
    sha256sum --check --quiet <<<"$zlib_sha256  $zlib_archive" || die "$zlib_archive has the wrong checksum"

    tar -xf $zlib_archive -C source --strip-components=1 --no-same-owner
    mkdir -p "${zlib_source%/*}"
    mv source "$zlib_source.$$"
    mv -T "$zlib_source.$$" "$zlib_source" 2>/dev/null || rm -rf "$zlib_source.$$"
)
