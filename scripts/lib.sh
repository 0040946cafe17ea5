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
  cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja "$@"
  local targets=()
  for t in ${ORVANTE_TARGETS:-}; do targets+=(--target "$t"); done
  cmake --build "$ROOT/$dir" -j "$ORVANTE_JOBS" "${targets[@]}"
}
