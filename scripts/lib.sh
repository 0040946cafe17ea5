# Shared by the scripts in scripts/: the source root, the parallelism and a configure+build
# helper. Sourced, not run.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Parallel jobs: the machine's CPUs, at most 6 (the machine may be shared); ORVANTE_JOBS
# overrides.
if [ -z "${ORVANTE_JOBS:-}" ]; then
  ORVANTE_JOBS=$(nproc 2>/dev/null || echo 2)
  if [ "$ORVANTE_JOBS" -gt 6 ]; then ORVANTE_JOBS=6; fi
fi

# configure_and_build <build dir> [cmake options...]: configures and builds every target.
# ORVANTE_TARGETS (space-separated) limits the build to those targets.
configure_and_build() {
  local dir="$1"
  shift
  local launcher=()
  if command -v ccache >/dev/null 2>&1; then
    # Paths under the source root are hashed relative to it, so that clones and worktrees of
    # the project share one cache.
    export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}"
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja "${launcher[@]}" "$@"
  local targets=()
  for t in ${ORVANTE_TARGETS:-}; do targets+=(--target "$t"); done
  cmake --build "$ROOT/$dir" -j "$ORVANTE_JOBS" "${targets[@]}"
}
