# Sourced by tools/run and tools/test: installs the Debian packages the build needs
# when one is missing and we may install.
ovu_install_missing() {
  local missing=()
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq && $sudo apt-get install -y -qq "${missing[@]}"
}

ovu_need_pkgs() {
  ovu_install_missing cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev libisal-dev
}

# The iSCSI initiators (and libiscsi-dev, which build/ovumgmt is built on) and
# the stock target that the host-link tests and
# bench/bench_iscsi drive; the tests skip themselves where these are missing.
ovu_need_iscsi_pkgs() {
  ovu_install_missing libiscsi-bin libiscsi-dev qemu-utils qemu-block-extra tgt
}

# The host's partitioning tools (sfdisk, sgdisk) that make and check the
# partition-table fixtures of the hostfs tests; those tests skip themselves
# where these are missing.
ovu_need_partition_pkgs() {
  ovu_install_missing fdisk gdisk
}

# The host's formatting tools and their checkers (mkfs.vfat/fsck.vfat, mkntfs/
# ntfsinfo, ntfscp, mkfs.ext2/ext3, dumpe2fs, debugfs, mtools) that make and check the volume
# fixtures of the hostfs tests; those tests skip themselves where these are missing.
ovu_need_volume_pkgs() {
  ovu_install_missing dosfstools mtools ntfs-3g e2fsprogs
}
