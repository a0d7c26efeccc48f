#!/usr/bin/env python3
"""Waits on a notification socket, as systemd does for Type=notify, until a
process sends READY=1: exits 0 then, 1 at the time limit.
   notify_ready.py SOCKET_PATH SECONDS"""
import socket
import sys
import time

path, limit = sys.argv[1], float(sys.argv[2])
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind(path)
deadline = time.monotonic() + limit
while time.monotonic() < deadline:
    sock.settimeout(max(0.1, deadline - time.monotonic()))
    try:
        message = sock.recv(4096).decode()
    except socket.timeout:
        break
    if "READY=1" in message.split("\n"):
        print("notified: " + message.replace("\n", " ").strip())
        sys.exit(0)
print("no READY=1 within %g s" % limit)
sys.exit(1)
