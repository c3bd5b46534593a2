# Shared by scripts/run, scripts/test and scripts/bench. Sourced, not run.
set -euo pipefail

VELMORA_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VELMORA_PACKAGES_FILE="$VELMORA_ROOT/scripts/debian-packages.txt"

velmora_sudo() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs what scripts/debian-packages.txt lists and the machine lacks; quiet when all is there.
velmora_install_packages() {
  local missing=() line cmd
  while IFS= read -r line; do
    line="${line%%#*}"
    line="$(echo "$line" | xargs)"
    [ -z "$line" ] && continue
    if [[ "$line" == \?* ]]; then
      # "?command pkg ...": the packages are needed only when the command is missing.
      read -r cmd rest <<<"${line#?}"
      command -v "$cmd" >/dev/null 2>&1 && continue
      for pkg in $rest; do missing+=("$pkg"); done
      continue
    fi
    if ! dpkg-query -W -f='${Status}' "$line" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$line")
    fi
  done <"$VELMORA_PACKAGES_FILE"
  if [ "${#missing[@]}" -eq 0 ]; then
    return 0
  fi
  echo "Installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  velmora_sudo apt-get update -qq
  velmora_sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# velmora_configure BUILD_DIR CMAKE_ARGS...
velmora_configure() {
  local dir="$1"; shift
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
  # Paths inside the clone are hashed relative to the build folder, so clones in other places (CI's)
  # reuse what an earlier build compiled.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$VELMORA_ROOT}"
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
  cmake -S "$VELMORA_ROOT" -B "$dir" -G Ninja \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 "$@" >/dev/null
}

# VELMORA_JOBS limits the build and test jobs, e.g. when several builds share the machine.
velmora_jobs() {
  if [ -n "${VELMORA_JOBS:-}" ]; then echo "$VELMORA_JOBS"; else nproc 2>/dev/null || echo 2; fi
}
