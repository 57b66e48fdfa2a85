"""Debian's own kernel under qemu, with the host's files shared read-only: the guest of the USB tier.

The kernel comes from Debian's package (the one linux-image-amd64 depends on), fetched with
apt-get download and unpacked into a cache outside the tree, keyed by the package's version,
with an initramfs of busybox and the modules the tier needs.
"""
import fcntl
import glob
import gzip
import os
import shutil
import subprocess
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))

# The USB stack, the host share and their dependencies; modprobe finds the order.
wanted_modules = ["dummy_hcd", "libcomposite", "usb_f_fs", "usbhid", "hid-generic",
                  "9p", "9pnet_virtio", "virtio_pci"]
# Full speed as the units are, and a controller for each of two units.
module_parameters = {"dummy_hcd": "is_high_speed=0 num=2"}

guest_memory_mb = 768
# One processor: under software emulation a second one costs more in its locking than the
# unit and the host running side by side gain (measured: 11 s against 13 s for a Tarvik
# update with two host cores, and 34 s with one), and a machine runs as many guests as it has cores.
guest_cpus = 1
# What a working KVM takes to print the kernel's first line; on machines where nested KVM
# hangs nothing comes at all.
kvm_first_line_s = 5.0


class Unavailable(Exception):
    """The tier cannot run here; the message says why."""


def cache_root():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "quelbrin-usb")


def run(arguments, **options):
    return subprocess.run(arguments, capture_output=True, text=True, **options)


def kernel_package():
    """The linux-image package that linux-image-amd64 depends on, and its candidate version."""
    if not shutil.which("apt-cache"):
        return None, None
    depends = run(["apt-cache", "depends", "linux-image-amd64"]).stdout
    names = [line.split(":", 1)[1].strip() for line in depends.splitlines() if line.strip().startswith("Depends:")]
    names = [name for name in names if name.startswith("linux-image-")]
    if not names:
        return None, None
    shown = run(["apt-cache", "show", "--no-all-versions", names[0]]).stdout
    versions = [line.split(":", 1)[1].strip() for line in shown.splitlines() if line.startswith("Version:")]
    return names[0], (versions[0] if versions else None)


class Guest:
    """A prepared kernel and initramfs, and the accelerator that boots them here."""

    def __init__(self):
        if not shutil.which("qemu-system-x86_64"):
            raise Unavailable("qemu-system-x86_64 is not installed (scripts/setup installs qemu-system-x86)")
        os.makedirs(cache_root(), exist_ok=True)
        package, version = kernel_package()
        with open(os.path.join(cache_root(), "lock"), "w") as lock:
            # Tests that start together prepare the cache once.
            fcntl.flock(lock, fcntl.LOCK_EX)
            self.folder = self._prepared(package, version)
            self.kernel = glob.glob(os.path.join(self.folder, "root", "boot", "vmlinuz-*"))[0]
            self.initramfs = os.path.join(self.folder, "initramfs.gz")
            self.accelerator = self._accelerator()

    # ==========================================================================
    def _prepared(self, package, version):
        if package and version:
            folder = os.path.join(cache_root(), "%s_%s" % (package, version.replace(":", "%3a")))
            if not os.path.exists(os.path.join(folder, "ready")):
                self._prepare(folder, package, version)
            return folder
        # No apt to ask (or no archive listed): a kernel fetched earlier still serves.
        ready = sorted(glob.glob(os.path.join(cache_root(), "linux-image-*", "ready")), key=os.path.getmtime)
        if not ready:
            raise Unavailable("apt cannot name Debian's kernel package (linux-image-amd64) and none is cached in "
                              + cache_root())
        return os.path.dirname(ready[-1])

    def _prepare(self, folder, package, version):
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        fetched = run(["apt-get", "download", "%s=%s" % (package, version)], cwd=folder)
        debs = glob.glob(os.path.join(folder, "*.deb"))
        if fetched.returncode != 0 or not debs:
            shutil.rmtree(folder, ignore_errors=True)
            raise Unavailable("apt-get download %s failed: %s" % (package, fetched.stderr.strip()[-300:]))
        root = os.path.join(folder, "root")
        subprocess.run(["dpkg-deb", "-x", debs[0], root], check=True)
        os.remove(debs[0])
        release = os.listdir(os.path.join(root, "lib", "modules"))[0]
        subprocess.run(["depmod", "-b", root, release], check=True)
        self._make_initramfs(folder, root, release)
        # The initramfs holds the modules it needs; the kernel alone is kept beside it.
        shutil.rmtree(os.path.join(root, "lib"), ignore_errors=True)
        shutil.rmtree(os.path.join(root, "usr"), ignore_errors=True)
        open(os.path.join(folder, "ready"), "w").close()
        # The kernel of an earlier version is not booted again.
        for earlier in glob.glob(os.path.join(cache_root(), "linux-image-*")):
            if earlier != folder:
                shutil.rmtree(earlier, ignore_errors=True)

    def _make_initramfs(self, folder, root, release):
        busybox = shutil.which("busybox") or "/bin/busybox"
        # The initramfs has no libraries: ldd finds none in the static one.
        if not os.path.exists(busybox) or run(["ldd", busybox]).returncode == 0:
            raise Unavailable("busybox is not the static one (scripts/setup installs busybox-static)")
        staging = tempfile.mkdtemp(dir=folder)
        for name in ("bin", "dev", "proc", "sys", "host", "modules"):
            os.makedirs(os.path.join(staging, name))
        shutil.copy(busybox, os.path.join(staging, "bin", "busybox"))
        shutil.copy(os.path.join(here, "guest-init.sh"), os.path.join(staging, "init"))
        os.chmod(os.path.join(staging, "init"), 0o755)

        order = []
        for module in wanted_modules:
            shown = run(["modprobe", "-d", root, "-S", release, "--show-depends", module], check=True).stdout
            for line in shown.splitlines():
                words = line.split()
                if words and words[0] == "insmod" and words[1] not in order:
                    order.append(words[1])
        with open(os.path.join(staging, "modules.list"), "w") as listing:
            for path in order:
                name = os.path.basename(path)
                # busybox's insmod takes plain objects only.
                if name.endswith(".xz"):
                    name = name[:-3]
                    with open(os.path.join(staging, "modules", name), "wb") as out:
                        subprocess.run(["xz", "-dc", path], stdout=out, check=True)
                elif name.endswith(".zst"):
                    name = name[:-4]
                    with open(os.path.join(staging, "modules", name), "wb") as out:
                        subprocess.run(["zstd", "-dc", path], stdout=out, check=True)
                else:
                    shutil.copy(path, os.path.join(staging, "modules", name))
                base = name[:-3].replace("-", "_")
                listing.write(("%s %s" % (name, module_parameters.get(base, ""))).strip() + "\n")

        names = run(["find", "."], cwd=staging, check=True).stdout
        archive = subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=staging, input=names.encode(),
                                 capture_output=True, check=True).stdout
        with gzip.open(os.path.join(folder, "initramfs.gz"), "wb", compresslevel=1) as out:
            out.write(archive)
        shutil.rmtree(staging)

    def _accelerator(self):
        """kvm where a boot with it prints its first line within seconds, else tcg; asked once per host boot."""
        if os.environ.get("QUELBRIN_USB_ACCEL") in ("kvm", "tcg"):
            return os.environ["QUELBRIN_USB_ACCEL"]
        if not os.access("/dev/kvm", os.R_OK | os.W_OK):
            return "tcg"
        try:
            with open("/proc/sys/kernel/random/boot_id") as f:
                boot = f.read().strip()
        except OSError:
            boot = "unknown"
        probed = os.path.join(cache_root(), "accelerator-" + boot)
        if os.path.exists(probed):
            with open(probed) as f:
                return f.read().strip()
        command = self._command("kvm", [], "console=ttyS0 panic=-1")
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        os.set_blocking(process.stdout.fileno(), False)
        deadline = time.monotonic() + kvm_first_line_s
        seen = b""
        while time.monotonic() < deadline and b"\n" not in seen and process.poll() is None:
            time.sleep(0.1)
            seen += process.stdout.read() or b""
        process.kill()
        process.wait()
        choice = "kvm" if b"Linux version" in seen else "tcg"
        with open(probed, "w") as f:
            f.write(choice)
        return choice

    def _command(self, accelerator, shares, append):
        command = ["qemu-system-x86_64", "-accel", accelerator, "-m", str(guest_memory_mb),
                   "-smp", str(guest_cpus), "-nodefaults", "-no-user-config", "-display", "none",
                   "-serial", "stdio", "-no-reboot", "-kernel", self.kernel, "-initrd", self.initramfs,
                   "-append", append]
        if accelerator == "kvm":
            command += ["-cpu", "host"]
        for tag, path, readonly in shares:
            command += ["-virtfs", "local,path=%s,mount_tag=%s,security_model=none,multidevs=remap%s"
                        % (path, tag, ",readonly=on" if readonly else "")]
        return command

    # ==========================================================================
    def boot(self, results, script, timeout_s):
        """Boots the guest with the host's root read-only and results writable; the guest runs
        script (a shell script's text) in the host's root, with results at /run/quelbrin-usb.
        Returns the console's text; raises TimeoutError when the guest outlives timeout_s."""
        with open(os.path.join(results, "run.sh"), "w") as f:
            f.write(script)
        command = self._command(self.accelerator, [("host", "/", True), ("results", results, False)],
                                "console=ttyS0 quiet loglevel=4 panic=-1")
        with open(os.path.join(results, "console.log"), "wb") as console:
            process = subprocess.Popen(command, stdout=console, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            try:
                process.wait(timeout=timeout_s)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                raise TimeoutError("the guest ran past %d s" % timeout_s)
        with open(os.path.join(results, "console.log"), errors="replace") as f:
            return f.read()
