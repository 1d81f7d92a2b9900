#!/usr/bin/env python3
"""A fleet watched through Debian's Prometheus and Alertmanager, on loopback.

Three emulated machines, each with a mirror and its own `tkraid monitor`
serving /metrics behind a bearer token. Prometheus scrapes them with the
shipped rules and alerts through Alertmanager to a webhook of this script.
A member pulled on one machine must raise TKRaidArrayDegraded for exactly
that machine, and the alert must resolve once the monitor has rebuilt the
array onto the hot spare added afterwards. Nothing else may fire.

Usage: fleet_alerts.py BUILD_DIR RULES_FILE   (exit 77: skipped)
"""
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

SKIPPED = 77
MACHINES = 3
PULLED = 1  # the machine that loses a disk


def fail(message):
    print(f"fleet_alerts: {message}", file=sys.stderr)
    sys.exit(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, check, seconds):
    """Polls check() until it returns a true value or `seconds` pass."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.25)
    fail(f"timed out after {seconds} s waiting for {what}")


class Webhook(http.server.BaseHTTPRequestHandler):
    """Alertmanager's notifications, kept as (status, alertname, instance)."""

    received = []
    lock = threading.Lock()

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        with Webhook.lock:
            for alert in body["alerts"]:
                labels = alert["labels"]
                Webhook.received.append(
                    (alert["status"], labels.get("alertname"), labels.get("instance")))
        self.send_response(200)
        self.end_headers()

    def log_message(self, *args):
        pass


def notifications():
    with Webhook.lock:
        return list(Webhook.received)


class Fleet:
    def __init__(self, build, work):
        self.tkraid = os.path.join(build, "tools/tkraid/tkraid")
        self.lab = os.path.join(build, "tools/tkraid-lab/tkraid-lab")
        self.work = work
        self.processes = []

    def start(self, name, args, env=None):
        out = open(os.path.join(self.work, name + ".out"), "w")
        p = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, env=env,
                             start_new_session=True)
        self.processes.append((name, p))
        return p

    def stop_all(self):
        for _, p in self.processes:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for _, p in self.processes:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def machine(self, i):
        return os.path.join(self.work, f"machine{i}")

    def environment(self, i):
        env = dict(os.environ)
        env.update(TKRAID_CONFIG=os.path.join(self.work, f"tkraid{i}.toml"),
                   TKRAID_STATE_DIR=os.path.join(self.work, f"state{i}"),
                   TKRAID_LOCK_DIR=os.path.join(self.work, "locks"))
        return env

    def tool(self, i, *args):
        r = subprocess.run([self.tkraid, "--machine", self.machine(i), *args],
                           env=self.environment(i), capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            fail(f"tkraid {' '.join(args)} on machine {i}: {r.stderr}")

    def lab_command(self, i, *args):
        r = subprocess.run([self.lab, "--machine", self.machine(i), *args],
                           capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            fail(f"tkraid-lab {' '.join(args)}: {r.stderr}")

    def start_monitor(self, i, token_file):
        self.start(f"monitor{i}", [self.tkraid, "--machine", self.machine(i), "monitor",
                                   "--interval", "0.5", "--no-syslog", "--listen", "127.0.0.1:0",
                                   "--listen-token-file", token_file],
                   env=self.environment(i))
        out = os.path.join(self.work, f"monitor{i}.out")

        def port():
            text = open(out).read()
            marker = "http://127.0.0.1:"
            if marker in text and "/metrics" in text.split(marker, 1)[1]:
                return int(text.split(marker, 1)[1].split("/", 1)[0])
            return None
        return wait_until(f"monitor {i} to listen", port, 30)


def prometheus_config(work, rules, targets, token_file, alertmanager_port):
    lines = ["global:", "  scrape_interval: 1s", "  evaluation_interval: 1s",
             "rule_files:", f"  - {json.dumps(rules)}",
             "alerting:", "  alertmanagers:", "    - static_configs:",
             f"        - targets: ['127.0.0.1:{alertmanager_port}']",
             "scrape_configs:", "  - job_name: tkraid",
             "    authorization:", f"      credentials_file: {json.dumps(token_file)}",
             "    static_configs:"]
    for i, port in enumerate(targets):
        lines += [f"      - targets: ['127.0.0.1:{port}']", f"        labels: {{machine: m{i}}}"]
    path = os.path.join(work, "prometheus.yml")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def alertmanager_config(work, webhook_port):
    path = os.path.join(work, "alertmanager.yml")
    with open(path, "w") as f:
        f.write(f"""route:
  receiver: hook
  group_by: [alertname, instance]
  group_wait: 1s
  group_interval: 1s
  repeat_interval: 1h
receivers:
  - name: hook
    webhook_configs:
      - url: http://127.0.0.1:{webhook_port}/
        send_resolved: true
""")
    return path


def get_json(url):
    with urllib.request.urlopen(url, timeout=5) as r:
        return json.load(r)


def main():
    build, rules = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    prometheus = shutil.which("prometheus")
    alertmanager = shutil.which("prometheus-alertmanager") or shutil.which("alertmanager")
    if not prometheus or not alertmanager:
        print("fleet_alerts: skipped: needs Debian's prometheus and prometheus-alertmanager")
        return SKIPPED
    work = tempfile.mkdtemp(prefix="tkraid-fleet-")
    fleet = Fleet(build, work)
    hook = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Webhook)
    threading.Thread(target=hook.serve_forever, daemon=True).start()
    try:
        token_file = os.path.join(work, "token")
        with open(token_file, "w") as f:
            f.write("fleet-token-0123456789\n")
        os.chmod(token_file, 0o600)
        targets = []
        for i in range(MACHINES):
            r = subprocess.run([fleet.lab, "init", fleet.machine(i), "--disks", "3",
                                "--size", "64M"], capture_output=True, text=True, timeout=60)
            if r.returncode != 0:
                fail(f"tkraid-lab init: {r.stderr}")
            fleet.tool(i, "create", "data", "--level", "raid1", "--disks", "0,1", "--yes")
            targets.append(fleet.start_monitor(i, token_file))
        instances = [f"127.0.0.1:{port}" for port in targets]

        am_port, prom_port = free_port(), free_port()
        fleet.start("alertmanager", [
            alertmanager, f"--config.file={alertmanager_config(work, hook.server_address[1])}",
            f"--storage.path={work}/alertmanager", f"--web.listen-address=127.0.0.1:{am_port}",
            "--cluster.listen-address="])
        fleet.start("prometheus", [
            prometheus,
            f"--config.file={prometheus_config(work, rules, targets, token_file, am_port)}",
            f"--storage.tsdb.path={work}/prometheus", f"--web.listen-address=127.0.0.1:{prom_port}"])
        api = f"http://127.0.0.1:{prom_port}/api/v1"

        def all_up():
            try:
                result = get_json(f"{api}/query?query=up")["data"]["result"]
            except OSError:
                return False
            return len(result) == MACHINES and all(r["value"][1] == "1" for r in result)
        wait_until("Prometheus to scrape every monitor", all_up, 60)

        fleet.lab_command(PULLED, "unplug", "1")
        wanted = ("firing", "TKRaidArrayDegraded", instances[PULLED])
        wait_until("the degraded array's alert", lambda: wanted in notifications(), 60)

        # The spare arrives; the monitor rebuilds onto it and the alert ends.
        fleet.tool(PULLED, "spare", "add", "2")
        resolved = ("resolved", "TKRaidArrayDegraded", instances[PULLED])
        wait_until("the alert to resolve after the rebuild", lambda: resolved in notifications(),
                   120)
        state = subprocess.run([fleet.tkraid, "--machine", fleet.machine(PULLED), "--json",
                                "arrays"], env=fleet.environment(PULLED), capture_output=True,
                               text=True, timeout=60)
        arrays = json.loads(state.stdout)["arrays"]
        if arrays[0]["state_name"] != "normal":
            fail(f"resolved, but the array is {arrays[0]['state_name']}")
        others = [n for n in notifications() if n[2] != instances[PULLED] or
                  n[1] != "TKRaidArrayDegraded"]
        if others:
            fail(f"alerts for other machines or of other kinds: {others}")
        print(f"fleet_alerts: {MACHINES} monitors; the pulled disk raised exactly "
              f"{instances[PULLED]}'s alert, resolved after the rebuild")
        return 0
    finally:
        hook.shutdown()
        fleet.stop_all()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
