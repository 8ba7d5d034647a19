#!/usr/bin/env bash
# Runs a test binary (dynamically linked against the host's libraries) inside a small virtual machine on the host's Debian
# kernel, where uinput, uhid, evdev and the DualSense driver exist:
#   run_in_vm.sh <binary> [arguments...]
# A busybox initramfs loads the modules, mounts the host's root read-only over
# 9p and runs the binary chrooted into it. Exits with the binary's status, or
# 77 (skipped) where qemu, the kernel or busybox is missing.
set -euo pipefail

binary=$(readlink -f "$1")
shift

qemu=$(command -v qemu-system-x86_64 || true)
busybox=/bin/busybox
kernel=""
for image in /boot/vmlinuz-*; do
  version=${image#/boot/vmlinuz-}
  if [ -f "/lib/modules/$version/kernel/drivers/input/misc/uinput.ko" ]; then
    kernel=$image
    modules=/lib/modules/$version
  fi
done
if [ -z "$qemu" ] || [ -z "$kernel" ] || ! "$busybox" cpio --help >/dev/null 2>&1; then
  echo "skipped: needs qemu-system-x86_64, a Debian kernel with its modules and busybox-static"
  exit 77
fi

work=$(mktemp -d "/tmp/vinput-vm-$$-XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/initramfs
mkdir -p "$root/bin" "$root/modules"
cp "$busybox" "$root/bin/busybox"
# The binary travels in the initramfs: the guest's /tmp is its own, and the
# build tree may lie below the host's.
cp "$binary" "$root/test-binary"

# Each wanted module after the modules it depends on, once.
declare -A loaded=()
order=()
add_module() {
  local path=$1 line dependency
  [ -n "${loaded[$path]:-}" ] && return
  line=$(grep -E "^$path:" "$modules/modules.dep" || true)
  [ -n "$line" ] || return
  for dependency in ${line#*:}; do
    add_module "$dependency"
  done
  loaded[$path]=1
  order+=("$path")
}
for name in virtio_pci 9pnet_virtio 9p uinput evdev joydev uhid hid-playstation; do
  add_module "$(grep -oE "^[^:]*/${name}\.ko" "$modules/modules.dep" | head -1)"
done
for path in "${order[@]}"; do
  cp "$modules/$path" "$root/modules/"
  echo "$(basename "$path")" >> "$root/modules.order"
done

arguments=""
for argument in "$@"; do
  arguments+=" '${argument//\'/\'\\\'\'}'"
done
# The thread sanitizer's options reach the guest too. Its suppressions file
# travels in the initramfs like the binary: the checkout may lie below /tmp.
tsan_options=${TSAN_OPTIONS:-}
if [[ $tsan_options =~ (^|[[:space:]:,])suppressions=([^[:space:]:,]+) ]] && [ -r "${BASH_REMATCH[2]}" ]; then
  cp "${BASH_REMATCH[2]}" "$root/tsan.supp"
  tsan_options=${tsan_options/"suppressions=${BASH_REMATCH[2]}"/suppressions=/tmp/tsan.supp}
fi
tsan_options="'${tsan_options//\'/\'\\\'\'}'"
cat > "$root/init" <<INIT
#!/bin/busybox sh
bb=/bin/busybox
\$bb mkdir -p /proc /sys /dev /mnt
\$bb mount -t proc proc /proc
\$bb mount -t sysfs sys /sys
\$bb mount -t devtmpfs dev /dev
for module in \$(\$bb cat /modules.order); do \$bb insmod /modules/\$module || \$bb echo "insmod \$module failed"; done
\$bb mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000 hostroot /mnt
\$bb mount -t proc proc /mnt/proc
\$bb mount -t sysfs sys /mnt/sys
\$bb mount -t devtmpfs dev /mnt/dev
\$bb mount -t tmpfs tmp /mnt/tmp
\$bb cp /test-binary /mnt/tmp/test-binary
[ -e /tsan.supp ] && \$bb cp /tsan.supp /mnt/tmp/tsan.supp
cd /mnt/tmp
PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \\
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 TSAN_OPTIONS=$tsan_options \$bb chroot /mnt /tmp/test-binary$arguments
\$bb echo "vinput-vm-exit=\$?"
\$bb poweroff -f
INIT
chmod +x "$root/init"
(cd "$root" && find . | "$busybox" cpio -o -H newc > "$work/initramfs.cpio" 2>/dev/null)

# TCG: hardware virtualisation is not reliably usable inside this machine.
# An emulated CPU on a loaded machine can miss the kernel's early check that
# the IO-APIC timer ticks, which panics the boot: no_timer_check skips it.
timeout 500 "$qemu" -machine q35,accel=tcg -m 1024 -smp 2 -nographic -no-reboot \
  -kernel "$kernel" -initrd "$work/initramfs.cpio" \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  -append "console=ttyS0 no_timer_check panic=-1 rdinit=/init quiet loglevel=3" < /dev/null | tee "$work/console.log" || true

status=$(grep -aoE 'vinput-vm-exit=[0-9]+' "$work/console.log" | tail -1 | cut -d= -f2)
if [ -z "$status" ]; then
  echo "the virtual machine ended without the test's exit status"
  exit 1
fi
exit "$status"
