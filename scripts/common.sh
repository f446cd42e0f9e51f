# Shared by the scripts: configure and build one tree.
# usage: [VL_TARGET=<target>] velvane_build <dir> <cmake configure args...>
velvane_build() {
  local dir=$1
  shift
  cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja "$@" >/dev/null
  if [[ -n "${VL_TARGET:-}" ]]; then
    cmake --build "$ROOT/$dir" --parallel "$(nproc)" --target "$VL_TARGET"
  else
    cmake --build "$ROOT/$dir" --parallel "$(nproc)"
  fi
}
