#!/usr/bin/env bash
# Runs a command in the parts of gatetally-settlement.service's confinement
# that a machine without systemd as its first process can give (as root),
# for scripts/lib/package-service.sh:
#   unshare --mount --pid --fork --propagation private \
#     scripts/lib/confine.sh KEEP WRITABLE... -- COMMAND...
# KEEP is a folder below /tmp that the command needs (the unpacked packages
# and the service's folders stand there instead of /usr, /etc and /var);
# each WRITABLE folder stays writable. In this process's own mount and
# process namespaces:
#   PrivateTmp=        /tmp and /var/tmp its own, empty but for KEEP
#   ProtectHome=       /home, /root and /run/user empty, read-only
#   PrivateDevices=    /dev with null, zero, full, random, urandom and tty
#   ProtectProc=invisible, ProcSubset=pid
#                      /proc of its own, its processes only, no /proc/sys
#   ProtectSystem=strict, ProtectKernelTunables=, ProtectControlGroups=
#                      every other mount read-only (but the WRITABLE ones,
#                      as StateDirectory= and LogsDirectory= leave them)
# COMMAND then drops privileges itself (setpriv).
set -euo pipefail
keep=$1
shift
writable=()
while [ "$1" != -- ]; do
  writable+=("$1")
  shift
done
shift
case $keep in /tmp/?*) ;; *) echo "confine: $keep is not below /tmp" >&2; exit 64 ;; esac
# The folders made here are open to all, whatever the command's umask.
command_umask=$(umask)
umask 022

# PrivateTmp, KEEP carried over.
mount --bind "$keep" /mnt
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /tmp
mkdir -p "$keep" /tmp/.dev
mount --move /mnt "$keep"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /var/tmp

# PrivateDevices.
mount --bind /dev /tmp/.dev
mount -t tmpfs -o mode=755,nosuid,noexec tmpfs /dev
for node in null zero full random urandom tty; do
  touch "/dev/$node"
  mount --bind "/tmp/.dev/$node" "/dev/$node"
done
umount /tmp/.dev
rmdir /tmp/.dev
mkdir /dev/shm && mount -t tmpfs -o mode=1777,nosuid,nodev,noexec tmpfs /dev/shm
ln -s /proc/self/fd /dev/fd
ln -s /proc/self/fd/0 /dev/stdin
ln -s /proc/self/fd/1 /dev/stdout
ln -s /proc/self/fd/2 /dev/stderr

# ProtectProc=invisible, ProcSubset=pid: this is the first process of its
# own process namespace.
mount -t proc -o nosuid,nodev,noexec,hidepid=invisible,subset=pid proc /proc

# ProtectHome.
for home in /home /root /run/user; do
  [ -d "$home" ] && mount -t tmpfs -o ro,mode=755 tmpfs "$home"
done

# ProtectSystem=strict: what stays writable is bound onto itself first, a
# mount of its own; then every writable mount but those, /dev, /proc and the
# private /tmp becomes read-only.
for folder in "${writable[@]}"; do
  mount --bind "$folder" "$folder"
done
is_kept() {
  local folder
  for folder in "${writable[@]}" /dev /dev/shm /proc /tmp /var/tmp; do
    [ "$1" = "$folder" ] && return 0
  done
  case $1 in /dev/* | /proc/*) return 0 ;; esac
  return 1
}
findmnt -rn -o TARGET,OPTIONS | while read -r target options; do
  case ",$options," in *,ro,*) continue ;; esac
  # findmnt writes a blank in a path as \x20.
  target=$(printf '%b' "$target")
  is_kept "$target" || mount -o remount,bind,ro "$target"
done

umask "$command_umask"
exec "$@"
