# Sourced by tools/run and tools/test: installs the Debian packages the build needs
# when one is missing and we may install.
ovu_need_pkgs() {
  local missing=()
  for p in cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev libisal-dev; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq && $sudo apt-get install -y -qq "${missing[@]}"
}
