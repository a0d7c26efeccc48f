#!/usr/bin/env python3
"""Opens a page in headless Chromium and answers JavaScript questions about it.

usage: page_probe.py URL

Starts Chromium (found on PATH) with a fresh profile and the DevTools
protocol on a loopback port, opens URL once, then reads one JavaScript
expression per line from standard input and prints its value as one line of
JSON. A line "!screenshot PATH" saves what the page shows as a PNG file
instead (and prints true); "!viewport WIDTH HEIGHT" lays the page out as a
window of that many CSS pixels (a phone's below 600: as on a touch screen)
and prints true. The page is never reloaded, so what it shows later is what it updated
by itself. Chromium and the profile go when standard input ends.
"""
import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request


def chromium_command(profile, url):
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if browser is None:
        sys.exit("page_probe: chromium is not on PATH")
    command = [browser, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--window-size=1280,1400", "--remote-debugging-address=127.0.0.1",
               "--remote-debugging-port=0", "--user-data-dir=" + profile]
    if os.getuid() == 0:
        command.append("--no-sandbox")  # Chromium refuses to run as root with its sandbox
    return command + [url]


def devtools_port(profile, browser, deadline):
    path = os.path.join(profile, "DevToolsActivePort")
    while time.time() < deadline:
        if browser.poll() is not None:
            sys.exit("page_probe: chromium stopped")
        if os.path.exists(path):
            with open(path) as f:
                first = f.readline().strip()
            if first:
                return int(first)
        time.sleep(0.05)
    sys.exit("page_probe: chromium gave no DevTools port")


def page_socket_path(port, deadline):
    while time.time() < deadline:
        with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=5) as r:
            for target in json.load(r):
                if target.get("type") == "page":
                    return target["webSocketDebuggerUrl"].split(str(port), 1)[1]
        time.sleep(0.05)
    sys.exit("page_probe: no page target")


class WebSocket:
    """The client side of RFC 6455, enough for the DevTools protocol."""

    def __init__(self, port, path):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n" % (path, port, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                sys.exit("page_probe: DevTools closed the connection")
            head += chunk
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            sys.exit("page_probe: DevTools refused the WebSocket")

    def send(self, text):
        data = text.encode()
        mask = os.urandom(4)
        header = bytes([0x81])
        if len(data) < 126:
            header += bytes([0x80 | len(data)])
        elif len(data) < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", len(data))
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", len(data))
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _exactly(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                sys.exit("page_probe: DevTools closed the connection")
            data += chunk
        return data

    def receive(self):
        message = b""
        while True:
            first, second = self._exactly(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack(">H", self._exactly(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self._exactly(8))[0]
            message += self._exactly(length)
            if first & 0x80:
                return message.decode()


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: page_probe.py URL")
    profile = tempfile.mkdtemp(prefix="kp36-chromium-")
    browser = subprocess.Popen(chromium_command(profile, sys.argv[1]), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 60
        port = devtools_port(profile, browser, deadline)
        ws = WebSocket(port, page_socket_path(port, deadline))
        request = 0
        for line in sys.stdin:
            request += 1
            line = line.strip()
            if line.startswith("!screenshot "):
                ws.send(json.dumps({"id": request, "method": "Page.captureScreenshot",
                                    "params": {"format": "png", "captureBeyondViewport": True}}))
            elif line.startswith("!viewport "):
                width, height = (int(v) for v in line.split()[1:3])
                ws.send(json.dumps({"id": request, "method": "Emulation.setDeviceMetricsOverride",
                                    "params": {"width": width, "height": height,
                                               "deviceScaleFactor": 1, "mobile": width < 600}}))
            else:
                ws.send(json.dumps({"id": request, "method": "Runtime.evaluate",
                                    "params": {"expression": line, "returnByValue": True}}))
            while True:
                answer = json.loads(ws.receive())
                if answer.get("id") == request:
                    break
            if line.startswith("!screenshot "):
                with open(line.split(" ", 1)[1], "wb") as f:
                    f.write(base64.b64decode(answer["result"]["data"]))
                print("true", flush=True)
                continue
            if line.startswith("!viewport "):
                print(json.dumps("error" not in answer), flush=True)
                continue
            result = answer.get("result", {}).get("result", {})
            print(json.dumps(result.get("value")), flush=True)
    finally:
        browser.terminate()
        try:
            browser.wait(timeout=10)
        except subprocess.TimeoutExpired:
            browser.kill()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
