#!/usr/bin/env python3
"""What a site costs per cabinet: a site Prometheus scrapes N cabinets of one
exposition and remote-writes them into a store (a second Prometheus with the
remote-write receiver); after a while both are asked what they hold.

    python3 benchmarks/fleet_figures.py [--cabinets N] [--seconds S] FILE...

Each FILE is one cabinet's /metrics text (curl http://serve/metrics > FILE);
it is served on loopback as N cabinets with their own cabinet labels, 10 to a
target as a serve of a line of 10 units serves them (--per-target), and
scraped every 15 s (--scrape); the site forwards what the shipped site
configurations forward (--forward-all: everything). Per FILE it prints series and bytes per scrape (plain and
gzip), the site Prometheus's resident memory (and Go heap in use) above that of an
idle one, per cabinet, and the bytes it remote-writes per cabinet per minute. Everything
listens on ephemeral loopback ports and stops by itself.
"""
import argparse
import gzip
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

# What the shipped site configurations forward (deploy/prometheus/kp36-site*.yml).
FORWARD = """    write_relabel_configs:
      - source_labels: [job]
        regex: kp36
        action: keep
      - source_labels: [__name__]
        regex: kp36_round_duration_seconds_bucket
        action: drop
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def with_cabinet(text, cabinet):
    """The exposition with cabinet="NAME" on every sample that has one."""
    return re.sub(r'cabinet="[^"]*"', 'cabinet="%s"' % cabinet, text)


def line_of_units(text, first, count):
    """A serve's exposition for `count` units of `text`'s one: the samples
    with a cabinet label once per unit, the others (process, build) once.
    Comment lines are left out (the families' types do not count here)."""
    samples = [line for line in text.splitlines() if line and not line.startswith("#")]
    own = [line for line in samples if 'cabinet="' in line]
    shared = [line for line in samples if 'cabinet="' not in line]
    lines = list(shared)
    for unit in range(first, first + count):
        lines += [with_cabinet(line, "cab%03d" % unit) for line in own]
    return "\n".join(lines) + "\n"


def serve_copies(text, cabinets, per_target):
    bodies = {"/cab/%03d" % t: line_of_units(text, t * per_target, per_target).encode()
              for t in range(cabinets // per_target)}

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = bodies.get(self.path)
            if body is None:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", "text/plain; version=0.0.4")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def start_prometheus(directory, config, extra=()):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "prometheus.yml"), "w") as f:
        f.write(config)
    port = free_port()
    child = subprocess.Popen(
        ["prometheus", "--config.file=" + directory + "/prometheus.yml",
         "--storage.tsdb.path=" + directory + "/data",
         "--web.listen-address=127.0.0.1:%d" % port, "--log.level=warn", *extra],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return child, port


def query(port, expression):
    url = "http://127.0.0.1:%d/api/v1/query?%s" % (port, urllib.parse.urlencode({"query": expression}))
    for _ in range(50):
        try:
            with urllib.request.urlopen(url, timeout=10) as answer:
                result = json.load(answer)["data"]["result"]
                return float(result[0]["value"][1]) if result else float("nan")
        except OSError:
            time.sleep(0.2)
    return float("nan")


def own_metric(port, name):
    """A sample of a Prometheus's own /metrics (summed over its labels)."""
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=10) as answer:
        total = float("nan")
        for line in answer.read().decode().splitlines():
            if line.startswith(name + " ") or line.startswith(name + "{"):
                value = float(line.rsplit(" ", 1)[1])
                total = value if total != total else total + value
        return total


def resident_bytes(child):
    with open("/proc/%d/status" % child.pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return float("nan")


def measure(path, cabinets, per_target, queue, scrape, forward, seconds, work):
    text = open(path, encoding="utf-8").read()
    series = sum(1 for line in text.splitlines() if line and not line.startswith("#"))
    plain = len(text.encode())
    packed = len(gzip.compress(text.encode(), 6))
    copies = serve_copies(text, cabinets, per_target)
    store_dir = os.path.join(work, "store")
    store, store_port = start_prometheus(
        store_dir, "global: {}\n", ["--web.enable-remote-write-receiver"])
    targets = "\n".join(
        "      - targets: ['127.0.0.1:%d']\n        labels: {__metrics_path__: /cab/%03d}"
        % (copies.server_address[1], i) for i in range(cabinets // per_target))
    site_config = (
        "global:\n  scrape_interval: %ds\n  external_labels: {site: bench}\n"
        "remote_write:\n  - url: http://127.0.0.1:%d/api/v1/write\n%s"
        "scrape_configs:\n  - job_name: kp36\n    honor_labels: true\n    static_configs:\n%s\n"
        % (scrape, store_port, queue + forward, targets))
    site, site_port = start_prometheus(os.path.join(work, "site"), site_config)
    idle, idle_port = start_prometheus(
        os.path.join(work, "idle"), "global:\n  scrape_interval: %ds\n" % scrape)
    try:
        window = max(120, 2 * scrape)
        time.sleep(seconds - window)
        sent_before = own_metric(site_port, "prometheus_remote_storage_bytes_total")
        time.sleep(window)
        sent = (own_metric(site_port, "prometheus_remote_storage_bytes_total") - sent_before) / window
        resident = resident_bytes(site)
        idle_resident = resident_bytes(idle)
        heap = own_metric(site_port, "go_memstats_heap_inuse_bytes")
        idle_heap = own_metric(idle_port, "go_memstats_heap_inuse_bytes")
        head = own_metric(site_port, "prometheus_tsdb_head_series")
        stored = query(store_port, 'count({site="bench",cabinet="cab000"})')
    finally:
        for child in (site, idle, store):
            child.terminate()
            child.wait(30)
        copies.shutdown()
    return {
        "file": path, "cabinets": cabinets, "per_target": per_target, "queue": queue.strip(),
        "scrape_seconds": scrape, "forward": "all" if not forward else "as shipped",
        "seconds": seconds, "series": series,
        "bytes_plain": plain, "bytes_gzip": packed, "head_series": head,
        "store_series_of_one_cabinet": stored,
        "memory_per_cabinet_mib": round((resident - idle_resident) / cabinets / 2**20, 2),
        "heap_in_use_per_cabinet_mib": round((heap - idle_heap) / cabinets / 2**20, 2),
        "remote_write_per_cabinet_per_minute_kb": round(sent * 60 / cabinets / 1000, 1),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cabinets", type=int, default=100)
    parser.add_argument("--per-target", type=int, default=10,
                        help="cabinets a serve (one scrape target) has, as on a line")
    parser.add_argument("--max-samples-per-send", type=int, default=0,
                        help="remote_write queue_config (0: Prometheus's default)")
    parser.add_argument("--scrape", type=int, default=15, help="scrape interval, seconds")
    parser.add_argument("--forward-all", action="store_true",
                        help="forward every series, not only what the site files forward")
    parser.add_argument("--seconds", type=int, default=300)
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    if shutil.which("prometheus") is None:
        sys.exit("fleet_figures: Debian's prometheus is not installed")
    for path in args.files:
        work = tempfile.mkdtemp(prefix="kp36-fleet-figures-")
        try:
            queue = ("    queue_config: {max_samples_per_send: %d}\n" % args.max_samples_per_send
                     if args.max_samples_per_send else "")
            forward = "" if args.forward_all else FORWARD
            print(json.dumps(measure(path, args.cabinets, args.per_target, queue, args.scrape,
                                     forward, args.seconds, work)), flush=True)
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
