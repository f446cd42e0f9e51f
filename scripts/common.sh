# Shared by the scripts: configure and build one tree.
# usage: [VL_TARGET=<target>] velvane_build <dir> <cmake configure args...>
# Returns non-zero when the configure or the build failed (also where the
# caller tests it, which turns off errexit inside).
velvane_build() {
  local dir=$1
  shift
  cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja "$@" >/dev/null || return
  if [[ -n "${VL_TARGET:-}" ]]; then
    cmake --build "$ROOT/$dir" --parallel "$(nproc)" --target "$VL_TARGET" || return
  else
    cmake --build "$ROOT/$dir" --parallel "$(nproc)" || return
  fi
}
