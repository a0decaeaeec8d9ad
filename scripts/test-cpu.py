#!/usr/bin/env python3
"""CPU cost of each test: runs every ctest test's command on its own (a few at a time) and
prints user and system CPU of the test and all its descendants, wall time, and any process the
test left behind (killed after a grace period), most expensive first.

    scripts/test-cpu.py BUILD_DIR [-j N] [-R REGEX] [-E REGEX] [-o results.json] [--by-process] [--heavy-table FILE]

Each test runs under a helper that is a child subreaper, so daemons a test starts (sshd, Xvfb,
dbus) are reaped by it and their CPU counts too; run it pinned (taskset) for stable figures.
With --by-process each test's CPU is also split by the program that used it (the web process,
Xvfb, the driver, the test's own node...), read from /proc every quarter second: what a process
uses after its last reading, and processes shorter than that, count as "(short or unseen)".
With --heavy-table only the heavy tests (those that take a resource) run, and FILE is written as
cmake/heavy-tests.tsv records them: CPU and wall seconds of each (a suite run as one process by
<binary>:<suite>), and of a binary whose every test is its own ctest test (test_<binary>), the
average of one.
"""
import argparse, ctypes, json, os, resource, signal, subprocess, sys, threading, time
from concurrent.futures import ThreadPoolExecutor

PR_SET_CHILD_SUBREAPER = 36
LEFT_BEHIND_GRACE_S = 2
SAMPLE_S = 0.25
TICK_S = 1 / os.sysconf("SC_CLK_TCK")
# The application: what runs below it (terminals, agent CLIs, git) is told apart from the test's own.
APP_COMM = "tarnlex"


def processes():
    """Every process now: pid -> (parent, name, start tick, CPU ticks used by its own threads)."""
    out = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        out[int(d)] = (int(fields[1]), stat[stat.find("(") + 1:stat.rfind(")")], int(fields[19]), int(fields[11]) + int(fields[12]))
    return out


def kind_of(pid, procs):
    """A process's program by name; one the application started (not its web engine) says so."""
    name = procs[pid][1]
    if name == APP_COMM or name.startswith("WebKit"):
        return name
    parent = procs[pid][0]
    while parent in procs:
        if procs[parent][1] == APP_COMM:
            return f"{name} (under the app)"
        parent = procs[parent][0]
    return name


def sample(root, stop, seen):
    """Until stop is set, the CPU every process below root has used so far, by (pid, start)."""
    while not stop.wait(SAMPLE_S):
        procs = processes()
        children = {}
        for pid, v in procs.items():
            children.setdefault(v[0], []).append(pid)
        below = list(children.get(root, []))
        while below:
            pid = below.pop()
            seen[(pid, procs[pid][2])] = (kind_of(pid, procs), procs[pid][3] * TICK_S)
            below.extend(children.get(pid, []))


def children_of(pid):
    out = []
    for child, (parent, _, _, _) in processes().items():
        if parent != pid:
            continue
        try:
            with open(f"/proc/{child}/cmdline") as f:
                out.append((child, f.read().replace("\0", " ").strip()))
        except OSError:
            pass
    return out


def reap_all(deadline):
    """Reaps children until none is left or the deadline passes; True when none is left."""
    def expire(*_):
        raise TimeoutError
    signal.signal(signal.SIGALRM, expire)
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            signal.setitimer(signal.ITIMER_REAL, left)
            try:
                os.wait4(-1, 0)
            except ChildProcessError:
                return True
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
    except TimeoutError:
        return False


def inner(spec):
    """Runs one command as subreaper; prints its CPU (with every descendant) as JSON."""
    ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    pid = os.fork()
    if pid == 0:
        os.setpgid(0, 0)
        if spec["wd"]:
            os.chdir(spec["wd"])
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        os.execvp(spec["cmd"][0], spec["cmd"])
    seen, stop = {}, threading.Event()
    if spec["by_process"]:
        threading.Thread(target=sample, args=(os.getpid(), stop, seen), daemon=True).start()
    rc = "timeout"
    def expire(*_):
        raise TimeoutError
    signal.signal(signal.SIGALRM, expire)
    signal.setitimer(signal.ITIMER_REAL, spec["timeout"])
    try:
        while True:
            got, status, _ = os.wait4(-1, 0)
            if got == pid:
                rc = os.waitstatus_to_exitcode(status)
                break
    except TimeoutError:
        os.killpg(pid, signal.SIGKILL)
    signal.setitimer(signal.ITIMER_REAL, 0)
    left = []
    if not reap_all(time.monotonic() + LEFT_BEHIND_GRACE_S):
        left = children_of(os.getpid())
        for p, _ in left:
            os.kill(p, signal.SIGKILL)
        reap_all(time.monotonic() + 30)
    stop.set()
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    result = {"rc": rc, "user": ru.ru_utime, "sys": ru.ru_stime, "left": [c for _, c in left]}
    if spec["by_process"]:
        by = {}
        for kind, cpu in seen.values():
            by[kind] = by.get(kind, 0.0) + cpu
        by["(short or unseen)"] = max(ru.ru_utime + ru.ru_stime - sum(by.values()), 0.0)
        result["by_process"] = by
    print(json.dumps(result))


def run_one(test, timeout, by_process):
    props = {p["name"]: p["value"] for p in test.get("properties", [])}
    env = dict(os.environ)
    for kv in props.get("ENVIRONMENT", []):
        k, _, v = kv.partition("=")
        env[k] = v
    spec = {"cmd": test["command"], "wd": props.get("WORKING_DIRECTORY"), "timeout": timeout, "by_process": by_process}
    t0 = time.monotonic()
    p = subprocess.run([sys.executable, __file__, "--inner", json.dumps(spec)], env=env, capture_output=True, text=True)
    wall = time.monotonic() - t0
    try:
        r = json.loads(p.stdout.strip().splitlines()[-1])
    except (IndexError, ValueError):
        r = {"rc": "helper failed", "user": 0.0, "sys": 0.0, "left": []}
    r.update(name=test["name"], wall=wall)
    return r


def heavy_table(results, tests, path):
    """Rows of cmake/heavy-tests.tsv: a window group by its name, a GoogleTest suite run as one
    process by its name (<binary>:<suite>), a GoogleTest binary's tests run one by one by the
    binary, averaged."""
    program = {t["name"]: os.path.basename(t["command"][0]) for t in tests}
    rows = {}
    for r in results:
        one_by_one = program[r["name"]].startswith("test_") and ":" not in r["name"]
        key = program[r["name"]] if one_by_one else r["name"]
        rows.setdefault(key, []).append(r)
    with open(path, "w") as f:
        f.write("# What each heavy test uses, measured alone by scripts/test-cpu.py --heavy-table: CPU seconds\n"
                "# of the test and every process it starts, and wall seconds; for test_<binary>, one of its tests;\n"
                "# for <binary>:<suite>, a suite run as one process.\n"
                "# test\tcpu s\twall s\n")
        for key, rs in sorted(rows.items(), key=lambda kv: kv[0]):
            cpu = sum(r["user"] + r["sys"] for r in rs) / len(rs)
            wall = sum(r["wall"] for r in rs) / len(rs)
            f.write(f"{key}\t{cpu:.1f}\t{wall:.1f}\n")


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--inner":
        inner(json.loads(sys.argv[2]))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("-j", type=int, default=1)
    ap.add_argument("-R", dest="regex")
    ap.add_argument("-E", dest="exclude")
    ap.add_argument("-o", dest="out")
    ap.add_argument("--timeout", type=float, default=900)
    ap.add_argument("--by-process", action="store_true")
    ap.add_argument("--heavy-table", metavar="FILE")
    a = ap.parse_args()
    args = ["ctest", "--test-dir", a.build, "--show-only=json-v1"] + (["-R", a.regex] if a.regex else []) + (["-E", a.exclude] if a.exclude else [])
    tests = json.loads(subprocess.run(args, capture_output=True, text=True, check=True).stdout)["tests"]
    # A test whose program is not built has no command: it is named, not run.
    for t in tests:
        if "command" not in t:
            print(f"not built, not run: {t['name']}", file=sys.stderr)
    tests = [t for t in tests if "command" in t]
    if a.heavy_table:
        tests = [t for t in tests if any(p["name"] == "RESOURCE_GROUPS" for p in t.get("properties", []))]
    with ThreadPoolExecutor(a.j) as pool:
        results = list(pool.map(lambda t: run_one(t, a.timeout, a.by_process), tests))
    results.sort(key=lambda r: r["user"] + r["sys"], reverse=True)
    print(f"{'cpu s':>8} {'user':>7} {'sys':>7} {'wall':>7}  test")
    for r in results:
        flag = "" if r["rc"] == 0 else f"  [exit {r['rc']}]"
        left = f"  [left behind: {'; '.join(r['left'])}]" if r["left"] else ""
        print(f"{r['user'] + r['sys']:8.2f} {r['user']:7.2f} {r['sys']:7.2f} {r['wall']:7.2f}  {r['name']}{flag}{left}")
    if a.by_process:
        by = {}
        for r in results:
            print(f"by program, {r['name']}:")
            for kind, cpu in sorted(r.get("by_process", {}).items(), key=lambda kv: -kv[1]):
                by[kind] = by.get(kind, 0.0) + cpu
                if cpu >= 0.5:
                    print(f"{cpu:8.2f}  {kind}")
        print("by program, all tests:")
        for kind, cpu in sorted(by.items(), key=lambda kv: -kv[1]):
            print(f"{cpu:8.2f}  {kind}")
    u = sum(r["user"] for r in results)
    s = sum(r["sys"] for r in results)
    print(f"total: {len(results)} tests, user {u:.1f} s, sys {s:.1f} s, cpu {u + s:.1f} s")
    if a.out:
        with open(a.out, "w") as f:
            json.dump(results, f, indent=1)
    if a.heavy_table:
        heavy_table(results, tests, a.heavy_table)


main()
