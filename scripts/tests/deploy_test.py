#!/usr/bin/env python3
"""The packages as a plant PC gets them: scripts/package.sh packs the build tree (no rebuild),
lintian finds no error, each package holds its files and names its dependencies, dpkg installs
and removes them in a fresh root with the maintainer scripts run for that root (DPKG_ROOT) and the
host left alone, and from the packages' files alone (extracted into a fresh root) dncudp serves
against dncnodesim: it tells a test notify socket READY=1 with its status and pings the watchdog,
dncctl talks to it, its metrics come strictly in the Prometheus text format through dncctl and over HTTP, and the units verify.
With tshark, a capture of the exchange is decoded by the dissector.
  deploy_test.py SOURCE_DIR BUILD_DIR        (needs root; exit 77 = skipped)"""
import fcntl
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import prometheus_text  # noqa: E402

SKIP = 77
source, build = sys.argv[1], sys.argv[2]
if os.geteuid() != 0:
    print("skipped: needs root (dumpcap, file owners in the packages)")
    sys.exit(SKIP)
if not shutil.which("dpkg-deb"):
    print("skipped: no dpkg-deb")
    sys.exit(SKIP)

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED:", what, flush=True)
    return ok


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


tmp = tempfile.mkdtemp(prefix="dnc-deploy-")
procs = []
try:
    # ---- the packages -------------------------------------------------------------------------
    args = [os.path.join(source, "scripts/package.sh"), "--no-build", "--build-dir", build]
    if shutil.which("lintian"):
        args.append("--lintian")
    r = run(args)
    if not check(r.returncode == 0, "package.sh: " + r.stdout[-3000:] + r.stderr[-3000:]):
        sys.exit(1)
    debs = {}
    for f in os.listdir(os.path.join(build, "packages")):
        if f.endswith(".deb"):
            debs[run(["dpkg-deb", "-f", os.path.join(build, "packages", f), "Package"]).stdout.strip()] = \
                os.path.join(build, "packages", f)
    expected = {"dnc-common", "dnc-tools", "libdncclient1", "libdncclient-dev", "dnc-kd32", "dnc-simulators",
                "dncudp", "dncvarnet", "dnc-kdmemdrv", "dncpbus2", "dncpbus1", "dncusb", "dnc485"}
    check(set(debs) == expected, f"packages {sorted(debs)}, expected {sorted(expected)}")

    def contents(pkg):
        # mode owner size date time path [-> link target]
        return {line.split(None, 5)[5].split(" -> ")[0].lstrip(".")
                for line in run(["dpkg-deb", "-c", debs[pkg]]).stdout.splitlines()}

    must_hold = {
        "dncudp": ["/opt/dnc/BIN/dncudp", "/opt/dnc/KD_TXT/dncudp.GER", "/opt/dnc/KD_TXT/dncudp.ENG"],
        "dncvarnet": ["/opt/dnc/BIN/dncvarnet", "/opt/dnc/BIN/kdvarnpci", "/opt/dnc/KD_TXT/dncvarnet.ENG",
                      "/lib/systemd/system/dnc-server@dncvarnet.service.d/driver.conf"],
        "dnc-kdmemdrv": ["/opt/dnc/BIN/kdmemdrv"],
        "dncpbus2": ["/opt/dnc/BIN/dncpbus2", "/opt/dnc/KD_TXT/dncpbus2.GER"],
        "dncpbus1": ["/opt/dnc/BIN/dncpbus1", "/opt/dnc/KD_TXT/dncpbus1.GER"],
        "dncusb": ["/opt/dnc/BIN/dncusb", "/opt/dnc/BIN/dncterm", "/opt/dnc/KD_TXT/dncusb.ENG",
                   "/opt/dnc/BIN/60-dnc-usb-converter.rules", "/lib/systemd/system/dnc-server@dncusb.service.d/usb.conf"],
        "dnc485": ["/opt/dnc/BIN/dnc485", "/opt/dnc/BIN/kddnccom", "/opt/dnc/KD_TXT/dnc485.GER",
                   "/lib/systemd/system/dnc-server@dnc485.service.d/driver.conf"],
        "dnc-common": ["/lib/systemd/system/dnc-server@.service", "/lib/systemd/system/dnc-driver@.service",
                       "/usr/lib/tmpfiles.d/dnc-server.conf", "/opt/dnc/BIN/install-service.sh"],
        "dnc-tools": ["/opt/dnc/BIN/dncctl", "/opt/dnc/BIN/kdreg"],
        "libdncclient1": ["/opt/dnc/lib/libdncclient.so.1"],
        "libdncclient-dev": ["/opt/dnc/include/dnc/dnc_client.h", "/opt/dnc/lib/pkgconfig/dncclient.pc",
                             "/opt/dnc/lib/libdncclient.so"],
        "dnc-simulators": ["/opt/dnc/BIN/dncnodesim", "/opt/dnc/BIN/dncvarnetsim", "/opt/dnc/BIN/dnc485sim"],
    }
    for pkg, files in must_hold.items():
        if pkg in debs:
            held = contents(pkg)
            for f in files:
                check(f in held, f"{pkg} does not hold {f}")
            check(f"/usr/share/doc/{pkg}/copyright" in held, f"{pkg} has no copyright file")
    # A server needs the group and directories of dnc-common; the Varnet and Profibus servers the
    # memory driver; dncctl its library.
    for pkg, dep in [("dncudp", "dnc-common"), ("dncvarnet", "dnc-kdmemdrv"), ("dncpbus2", "dnc-kdmemdrv"),
                     ("dnc-tools", "libdncclient1"), ("libdncclient-dev", "libdncclient1")]:
        if pkg in debs:
            check(dep in run(["dpkg-deb", "-f", debs[pkg], "Depends"]).stdout, f"{pkg} does not depend on {dep}")
    control = os.path.join(tmp, "control")
    run(["dpkg-deb", "-e", debs["dnc-common"], control])
    postinst = open(os.path.join(control, "postinst")).read() if os.path.exists(os.path.join(control, "postinst")) else ""
    check("addgroup --quiet --system dnc" in postinst and "2770 \"$root/var/lib/dnc-server\"" in postinst,
          "dnc-common's postinst does not create the group and the settings store")

    # ---- install and remove through dpkg into a fresh root --------------------------------------
    # The maintainer scripts run outside the root with DPKG_ROOT set: the root gets the group, the
    # user and the settings store; the host's users, groups and systemd stay untouched (a systemctl
    # or systemd-tmpfiles first on PATH records any call).
    droot = os.path.join(tmp, "dpkg-root")
    admin = os.path.join(droot, "var/lib/dpkg")
    for d in ("info", "updates", "triggers"):
        os.makedirs(os.path.join(admin, d))
    for f in ("status", "available"):
        open(os.path.join(admin, f), "w").close()
    os.makedirs(os.path.join(droot, "etc"))
    open(os.path.join(droot, "etc/passwd"), "w").write("root:x:0:0:root:/root:/bin/sh\n")
    open(os.path.join(droot, "etc/group"), "w").write("root:x:0:\n")
    shims, calls = os.path.join(tmp, "shims"), os.path.join(tmp, "host-calls")
    os.makedirs(shims)
    for tool in ("systemctl", "systemd-tmpfiles", "addgroup", "adduser"):
        path = os.path.join(shims, tool)
        open(path, "w").write(f'#!/bin/sh\necho "{tool} $*" >>"{calls}"\nexit 1\n')
        os.chmod(path, 0o755)
    host_files = {f: open(f, "rb").read() for f in ("/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow")
                  if os.path.exists(f)}
    dpkg_env = dict(os.environ, PATH=shims + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")
    dpkg_log = os.path.join(tmp, "dpkg.log")

    def dpkg(*args):
        r = run(["dpkg", "--root=" + droot, "--force-script-chrootless", "--log=" + dpkg_log] + list(args),
                env=dpkg_env)
        check(r.returncode == 0, f"dpkg {' '.join(args)}: {r.stdout}{r.stderr}")

    def status(pkg):
        return run(["dpkg", "--root=" + droot, "-s", pkg]).stdout

    def root_entry(name, pkg):
        line = next((l for l in open(os.path.join(droot, "etc", name)).read().splitlines()
                     if l.startswith(pkg + ":")), "")
        return line.split(":")

    installed = ["dnc-common", "dnc-tools", "libdncclient1", "dncudp"]
    dpkg("--force-depends", "-i", *[debs[p] for p in installed])
    for pkg in installed:
        check("Status: install ok installed" in status(pkg), f"dpkg into a root: {pkg} not installed: {status(pkg)}")
    group, user = root_entry("group", "dnc"), root_entry("passwd", "dnc")
    check(len(group) >= 3 and group[2].isdigit(), f"no group dnc in the root: {group}")
    check(len(user) >= 7 and len(group) >= 3 and user[3] == group[2] and user[5] == "/var/lib/dnc-server"
          and user[6] == "/usr/sbin/nologin", f"no system user dnc of the group dnc in the root: {user}")
    store = os.path.join(droot, "var/lib/dnc-server")
    if check(os.path.isdir(store), "postinst made no /var/lib/dnc-server in the root") and len(user) >= 7:
        st = os.stat(store)
        check((st.st_uid, st.st_gid, st.st_mode & 0o7777) == (int(user[2]), int(group[2]), 0o2770),
              f"/var/lib/dnc-server in the root: {st.st_uid}:{st.st_gid} {oct(st.st_mode & 0o7777)}")
    unit_dir = os.path.join(droot, "lib/systemd/system")
    for f in ("lib/systemd/system/dnc-server@.service", "lib/systemd/system/dnc-driver@.service",
              "opt/dnc/BIN/dncudp", "opt/dnc/BIN/dncctl", "opt/dnc/lib/libdncclient.so.1"):
        check(os.path.exists(os.path.join(droot, f)), f"dpkg into a root: no {f}")

    dpkg("-r", "dncudp", "dnc-tools", "libdncclient1")
    dpkg("--purge", "dnc-common")
    for pkg in installed:
        check("Status: install ok installed" not in status(pkg), f"{pkg} still installed in the root")
    check("Status:" not in status("dnc-common"), "dnc-common not purged from the root")
    left = [os.path.join(d, f)[len(droot):] for top in (os.path.join(droot, "opt"), unit_dir)
            for d, _, fs in os.walk(top) for f in fs]
    check(not left, f"files left in the root after removal: {left}")
    check(not os.path.exists(store), "purging dnc-common left /var/lib/dnc-server in the root")
    check(root_entry("group", "dnc")[0] == "dnc", "the group dnc went with the package")
    if os.path.exists(calls):
        check(False, "the scripts called the host's tools: " + open(calls).read())
    for f, before in host_files.items():
        check(open(f, "rb").read() == before, f"the host's {f} changed")

    # ---- a fresh root with the packages' files -------------------------------------------------
    root = os.path.join(tmp, "root")
    for deb in debs.values():
        run(["dpkg-deb", "-x", deb, root])
    opt = os.path.join(root, "opt/dnc")
    unit = open(os.path.join(root, "lib/systemd/system/dnc-server@.service")).read()
    check("Type=notify" in unit and "ExecStart=/opt/dnc/BIN/%i --headless" in unit and "WatchdogSec=" in unit,
          "the server unit is not a notify unit of the installed programs")

    # systemd-analyze verify on every unit, as an instance file whose programs are where they are in
    # the fresh root. Unknown or misspelt settings only warn: any line naming the file fails too.
    analyze = shutil.which("systemd-analyze")
    if analyze:
        units = os.path.join(tmp, "units")
        os.makedirs(units)
        for name, instance in [("dnc-server@.service", "dnc-server@dncudp.service"),
                               ("dnc-driver@.service", "dnc-driver@KD_Varnet.service")]:
            text = open(os.path.join(root, "lib/systemd/system", name)).read().replace("/opt/dnc/", opt + "/")
            path = os.path.join(units, instance)
            open(path, "w").write(text)
            r = run([analyze, "verify", path])
            check(r.returncode == 0 and path not in r.stdout + r.stderr,
                  f"systemd-analyze verify {instance}: {r.stdout}{r.stderr}")
    else:
        print("systemd-analyze verify: skipped (no systemd-analyze)")

    # ---- dncudp from the installed files, against dncnodesim -----------------------------------
    lock_path = os.path.join(os.environ.get("TMPDIR", "/tmp"), "dnc-udp-31232.lock")
    old = os.umask(0)
    lock = os.open(lock_path, os.O_RDONLY | os.O_CREAT, 0o666)
    os.umask(old)
    fcntl.flock(lock, fcntl.LOCK_EX)  # the process tests' UdpPortLock

    env = dict(os.environ, DNC_REGISTRY_ROOT=os.path.join(tmp, "registry"), DNC_RUNTIME_DIR=os.path.join(tmp, "run"),
               DNC_OBJECT_PREFIX=f"kddeploy{os.getpid()}")
    for k in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"):
        env.pop(k, None)
    os.makedirs(env["DNC_RUNTIME_DIR"])
    hosts = os.path.join(tmp, "KD_HOSTS.INI")
    open(hosts, "w").write("[C1A1]\nId=0\nIp=127.0.0.2\nName=X\n")
    key = r"HKLM\SOFTWARE\KELDOR\DNC-Server\KD_UDP_DNC_SERVER"
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    http_port = probe.getsockname()[1]
    probe.close()
    for args in ([key, "/v", "HostFileName", "/d", hosts], [key, "/v", "DncTimeOut", "/t", "REG_DWORD", "/d", "500"],
                 [key, "/v", "MetricsPort", "/t", "REG_DWORD", "/d", str(http_port)]):
        r = run([os.path.join(opt, "BIN/kdreg"), "add"] + args, env=env)
        check(r.returncode == 0, "kdreg: " + r.stderr)

    capture = os.path.join(tmp, "dnc.pcapng")
    dumpcap = shutil.which("dumpcap") if shutil.which("tshark") else None
    if dumpcap:
        procs.append(subprocess.Popen([dumpcap, "-q", "-i", "lo", "-f", "udp port 31232", "-w", capture],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True))
        # dumpcap says "File: ..." once it captures.
        line = procs[-1].stderr.readline()
        check("File:" in line or "Capturing" in line, "dumpcap did not start: " + line)

    nodes = subprocess.Popen([os.path.join(opt, "BIN/dncnodesim"), "--hosts", hosts], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    procs.append(nodes)
    for line in nodes.stdout:
        if line.startswith("serving until"):
            break

    notify_path = os.path.join(tmp, "notify")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    notify.settimeout(0.5)
    server_env = dict(env, NOTIFY_SOCKET=notify_path, WATCHDOG_USEC="2000000")
    server = subprocess.Popen([os.path.join(opt, "BIN/dncudp"), "--headless", "--bind=127.0.0.1"], env=server_env,
                              stdout=subprocess.DEVNULL, stderr=open(os.path.join(tmp, "dncudp.log"), "w"))
    procs.append(server)

    messages = []

    def receive_until(pred, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                messages.append(notify.recv(4096).decode())
            except socket.timeout:
                pass
            if pred():
                return True
        return False

    ready = receive_until(lambda: any("READY=1" in m for m in messages), 15)
    check(ready, f"no READY=1 from dncudp: {messages}; log: {open(os.path.join(tmp, 'dncudp.log')).read()}")
    ready_msg = next((m for m in messages if "READY=1" in m), "")
    check("STATUS=" in ready_msg, f"READY=1 without STATUS=: {ready_msg!r}")
    # The server thread pings at most every half of WATCHDOG_USEC: two pings within 3 s.
    check(receive_until(lambda: sum(m == "WATCHDOG=1" for m in messages) >= 2, 5),
          f"fewer than two WATCHDOG=1 from dncudp: {messages}")

    dncctl = os.path.join(opt, "BIN/dncctl")
    r = run([dncctl, "-s", "KD_UDP_DNC_SERVER", "-a", "1", "-t", "3000", "info"], env=env)
    check(r.returncode == 0 and r.stdout.startswith("status: Ok (0)"), "dncctl info: " + r.stdout + r.stderr)

    r = run([dncctl, "-s", "KD_UDP_DNC_SERVER", "metrics"], env=env)
    check(r.returncode == 0, "dncctl metrics: " + r.stderr)
    try:
        fams = prometheus_text.parse(r.stdout)
        check(fams["dnc_link_up"]["samples"] == [({}, 1.0)], "dnc_link_up is not 1")
        check(fams["dnc_commands_total"]["type"] == "counter" and fams["dnc_commands_total"]["samples"][0][1] >= 1,
              "dnc_commands_total does not count the info command")
        ok = [v for l, v in fams["dnc_answers_total"]["samples"] if l.get("status") == "Ok"]
        check(ok and ok[0] >= 1, "no answer with status Ok counted")
        check(({"kind": "dnc"}, 0.0) in fams["dnc_trace_active"]["samples"], "the DNC trace is not shown off")
        check(fams["dnc_server_info"]["samples"][0][0].get("server") == "KD_UDP_DNC_SERVER", "server_info")
    except (ValueError, KeyError, IndexError) as e:
        check(False, f"dncctl metrics: {e!r}\n{r.stdout}")

    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{http_port}/metrics", timeout=10) as answer:
            body = answer.read().decode()
            check(answer.headers.get("Content-Type", "").startswith("text/plain"), "metrics content type")
        fams = prometheus_text.parse(body)
        check(fams["dnc_commands_total"]["samples"][0][1] >= 1, "scraped dnc_commands_total")
    except (OSError, ValueError, KeyError, IndexError) as e:
        check(False, f"metrics over HTTP: {e!r}")
    try:
        urllib.request.urlopen(f"http://127.0.0.1:{http_port}/other", timeout=10)
        check(False, "/other answered")
    except urllib.error.HTTPError as e:
        check(e.code == 404, f"/other: {e.code}")

    server.send_signal(signal.SIGTERM)
    check(server.wait(timeout=30) == 0, "dncudp did not end in order")
    check(receive_until(lambda: any("STOPPING=1" in m for m in messages), 2), "no STOPPING=1")

    if dumpcap:
        time.sleep(0.5)
        procs[0].send_signal(signal.SIGTERM)
        procs[0].wait(timeout=10)
        lua = os.path.join(source, "tools/wireshark/dnc.lua")
        r = run(["tshark", "-X", "lua_script:" + lua, "-r", capture, "-Y", "dncudp", "-T", "fields", "-E",
                 "separator=|", "-e", "ip.src", "-e", "ip.dst", "-e", "dncudp.kind", "-e", "dncudp.module_address",
                 "-e", "dncudp.type", "-e", "dncudp.marker"])
        rows = [line.split("|") for line in r.stdout.splitlines()]
        # LeseInfo to axis 1 (Id 0 at 127.0.0.2: module address 2), and its answer.
        check(["127.0.0.1", "127.0.0.2", "standard request", "2", "0", "1"] in rows,
              f"no LeseInfo request decoded: {rows} {r.stderr}")
        check(any(row[:3] == ["127.0.0.2", "127.0.0.1", "answer"] and row[4] == "0" for row in rows),
              f"no LeseInfo answer decoded: {rows}")
    else:
        print("dissector on a capture: skipped (no tshark)")
finally:
    for p in procs:
        if p.poll() is None:
            p.kill()
            p.wait()
    shutil.rmtree(tmp, ignore_errors=True)

if failures:
    print(f"{len(failures)} checks failed")
    sys.exit(1)
print("deploy: ok")
