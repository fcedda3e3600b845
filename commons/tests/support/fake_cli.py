#!/usr/bin/python3
# Stateful recording stand-ins for helm and kubectl, for tests. The test copies this file as
# ROOT/bin/helm or ROOT/bin/kubectl; the program keeps its state in ROOT/state and records every
# run in ROOT/log/runs/NNNN/run.json: argv, the whole environment, standard input, the
# KUBECONFIG file (path, whether it existed, its text and mode) and a copy of every file given
# with --values or -f (text and mode), because the installer removes those files.
#
# ROOT/state/behaviour.json maps a command key ("registry login", "get metadata", "install",
# "apply", "rollout status" ...) to {"exit": N, "stderr": "...", "stdout": "...", "hang": true}
# to replace what the command does (after "skip": N runs of it that behave as usual), or to
# {"rendezvous": "OTHER KEY"}: wait (up to 60 s) until a
# run of the other command has started, then do the usual work; without it the run fails, which
# shows that two commands were not run at the same time; or to {"block_until": PATH, "ready":
# PATH}: create the ready file, wait until the other file exists, then do the usual work (it does
# not watch the program that started it: ending it when that program ends is the caller's task).
# Each run also writes ROOT/log/runs/NNNN/ended (the time it ended), for timing the caller's own
# work apart from the stand-ins'.
import time

STARTED = time.time()  # before the other imports, for timing the stand-in's own run

import atexit
import json
import os
import stat
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STATE = os.path.join(ROOT, "state")
RUNS = os.path.join(ROOT, "log", "runs")
PROGRAM = os.path.basename(sys.argv[0])


def load(name, default):
    try:
        with open(os.path.join(STATE, name)) as f:
            return json.load(f)
    except FileNotFoundError:
        return default


def save(name, value):
    path = os.path.join(STATE, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".new", "w") as f:
        json.dump(value, f)
    os.replace(path + ".new", path)


def file_record(path):
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        return {"path": path, "exists": True, "text": text, "mode": oct(stat.S_IMODE(os.stat(path).st_mode))[2:]}
    except OSError:
        return {"path": path, "exists": False}


def record(args):
    os.makedirs(RUNS, exist_ok=True)
    n = 1
    while True:
        run_dir = os.path.join(RUNS, "%04d" % n)
        try:
            os.mkdir(run_dir)
            break
        except FileExistsError:
            n += 1
    data = sys.stdin.buffer.read() if not sys.stdin.isatty() else b""
    files = []
    for i, a in enumerate(args[:-1]):
        if a in ("--values", "-f"):
            files.append(file_record(args[i + 1]))
    entry = {
        "program": PROGRAM,
        "argv": args,
        "env": dict(os.environ),
        "stdin": data.decode("utf-8", "replace"),
        "kubeconfig": file_record(os.environ.get("KUBECONFIG", "")),
        "files": files,
        "started": STARTED,
    }
    with open(os.path.join(run_dir, "run.json.new"), "w") as f:
        json.dump(entry, f)
    os.replace(os.path.join(run_dir, "run.json.new"), os.path.join(run_dir, "run.json"))
    atexit.register(lambda: open(os.path.join(run_dir, "ended"), "w").write(repr(time.time())))


def block(behave):
    with open(behave["ready"], "w") as f:
        f.write(str(os.getpid()))
    while not os.path.exists(behave["block_until"]):
        time.sleep(0.05)


def option(args, name):
    if name in args:
        i = args.index(name)
        if i + 1 < len(args):
            return args[i + 1]
    return None


def positionals(args):
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a in ("--namespace", "--version", "--values", "--timeout", "--output", "--username", "-f",
                    "--kube-context", "--context"):
            skip = True
        elif not a.startswith("-"):
            out.append(a)
    return out


def fail(text, code=1):
    sys.stderr.write(text + "\n")
    sys.exit(code)


def release_file(namespace, name):
    return os.path.join("releases", namespace + "__" + name + ".json")


def started_keys():
    keys = []
    for d in sorted(os.listdir(RUNS)):
        try:
            with open(os.path.join(RUNS, d, "run.json")) as f:
                keys.append(f.read())
        except OSError:
            pass
    return keys


def runs_of(words):
    """How many runs of this command have started, this one included."""
    n = 0
    for text in started_keys():
        try:
            argv = json.loads(text)["argv"]
        except ValueError:
            continue
        if positionals(argv)[:len(words)] == words:
            n += 1
    return n


def rendezvous(other):
    words = other.split()
    deadline = time.time() + 60
    while time.time() < deadline:
        if runs_of(words) > 0:
            return
        time.sleep(0.05)
    fail("Error: %s never started alongside" % other)


def helm(args):
    words = positionals(args)
    key = " ".join(words[:2]) if words and words[0] in ("registry", "repo", "get", "show", "dependency") else (words[0] if words else "")
    behave = load("behaviour.json", {}).get(key)
    if behave and behave.get("skip", 0) >= runs_of(words[:len(key.split())]):
        behave = None
    if behave and "rendezvous" in behave:
        rendezvous(behave["rendezvous"])
        behave = None
    if behave and "block_until" in behave:
        block(behave)
        behave = None
    if behave:
        if behave.get("hang"):
            time.sleep(3600)
        sys.stdout.write(behave.get("stdout", ""))
        sys.stderr.write(behave.get("stderr", ""))
        sys.exit(behave.get("exit", 0))
    namespace = option(args, "--namespace") or "default"
    if key == "registry login":
        logins = load("logins.json", {})
        logins[words[2]] = option(args, "--username")
        save("logins.json", logins)
        print("Login Succeeded")
    elif key == "repo list":
        print(json.dumps(load("repos.json", [])))
    elif key == "repo add":
        repos = load("repos.json", [])
        for r in repos:
            if r["name"] == words[2] and r["url"] != words[3]:
                fail("Error: repository name (%s) already exists, please specify a different name" % words[2])
        repos = [r for r in repos if r["name"] != words[2]] + [{"name": words[2], "url": words[3]}]
        save("repos.json", repos)
        print('"%s" has been added to your repositories' % words[2])
    elif key == "repo update":
        print("Update Complete. Happy Helming!")
    elif key == "show chart":
        repo, chart = words[2].split("/", 1)
        version = option(args, "--version")
        known = {r["name"] for r in load("repos.json", [])}
        versions = load("charts.json", {}).get(words[2], [])
        if repo not in known or (version is not None and version not in versions):
            fail('Error: chart "%s" version "%s" not found in %s repository' % (chart, version, repo))
        print("apiVersion: v2\nname: %s\nversion: %s" % (chart, version))
    elif key in ("get values", "get metadata"):
        release = load(release_file(namespace, words[2]), None)
        if release is None:
            fail("Error: release: not found")
        print(json.dumps(release["values"] if key == "get values" else release["metadata"]))
    elif key == "dependency build":
        builds = load("dependency_builds.json", [])
        builds.append({"path": words[2], "lock_present": os.path.exists(os.path.join(words[2], "Chart.lock"))})
        save("dependency_builds.json", builds)
        print("Saving 1 charts")
    elif key in ("install", "upgrade"):
        name, chart = words[1], words[2]
        path = release_file(namespace, name)
        old = load(path, None)
        if key == "install" and old is not None:
            fail("Error: INSTALLATION FAILED: cannot re-use a name that is still in use")
        if key == "upgrade" and old is None and "--install" not in args:
            fail('Error: UPGRADE FAILED: "%s" has no deployed releases' % name)
        values = None
        for i, a in enumerate(args[:-1]):
            if a == "--values":
                with open(args[i + 1]) as f:
                    values = json.load(f)
        metadata = {"name": name, "chart": chart.rsplit("/", 1)[-1], "version": option(args, "--version") or "",
                    "appVersion": "1.0", "namespace": namespace,
                    "revision": (old["metadata"]["revision"] + 1) if old else 1, "status": "deployed",
                    "deployedAt": "2026-01-01T00:00:00Z"}
        save(path, {"values": values, "metadata": metadata})
        print("STATUS: deployed")
    else:
        fail("Error: unknown command %r" % key)


def kubectl(args):
    words = positionals(args)
    key = " ".join(words[:2]) if words and words[0] == "rollout" else (words[0] if words else "")
    behave = load("behaviour.json", {}).get(key)
    if behave:
        if behave.get("hang"):
            time.sleep(3600)
        sys.stdout.write(behave.get("stdout", ""))
        sys.stderr.write(behave.get("stderr", ""))
        sys.exit(behave.get("exit", 0))
    if key == "apply":
        print("deployment.apps/operator serverside-applied")
    elif key == "rollout status":
        print('deployment "%s" successfully rolled out' % words[2].split("/", 1)[-1])
    else:
        fail("error: unknown command %r" % key)


def main():
    args = sys.argv[1:]
    record(args)
    (kubectl if PROGRAM == "kubectl" else helm)(args)


main()
