#!/bin/busybox sh
# The guest's first process: the USB stack's modules, the host's files read-only, then the
# scenario's script in the host's own root, and power off whatever it did.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
echo "quelbrin-usb: guest up"

while read -r module parameters; do
    # shellcheck disable=SC2086
    insmod "/modules/$module" $parameters || echo "quelbrin-usb: insmod $module failed"
done </modules.list

share_options=trans=virtio,version=9p2000.L,msize=262144
mount -t 9p -o "$share_options,ro,cache=loose" host /host || echo "quelbrin-usb: no host share"
mount -t proc proc /host/proc
mount -t sysfs sysfs /host/sys
mount -t configfs configfs /host/sys/kernel/config
mount -t devtmpfs devtmpfs /host/dev
mount -t tmpfs tmpfs /host/tmp
mount -t tmpfs tmpfs /host/run
mkdir -p /host/run/quelbrin-usb
mount -t 9p -o "$share_options" results /host/run/quelbrin-usb || echo "quelbrin-usb: no results share"

PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    chroot /host /bin/sh /run/quelbrin-usb/run.sh
echo "quelbrin-usb: guest done $?"
sync
poweroff -f
