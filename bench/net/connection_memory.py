#!/usr/bin/env python3
# Memory the server holds per idle connection: starts `KMapService run` on a
# private settings file, opens N connections that each read the key challenge,
# and reports the growth of the resident size divided by N.
# usage: bench/net/connection_memory.py [BINARY] [N] [PORT]   (defaults: build/KMapService 9000 17711)
import socket, subprocess, time, resource, os, sys, json, tempfile
binary = sys.argv[1] if len(sys.argv) > 1 else "build/KMapService"
n = int(sys.argv[2]) if len(sys.argv) > 2 else 9000
port = int(sys.argv[3]) if len(sys.argv) > 3 else 17711
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
d = tempfile.mkdtemp(prefix="kmap-memory-")
os.makedirs(d, exist_ok=True)
# No console logs in: a password digest nobody knows, so that the start writes none of its own.
json.dump({"ListenPort": port, "LogPath": d + "/run.log", "LoginPwd": os.urandom(8).hex().upper(),
           "MaxConnectionsPerAddress": 20000}, open(d + "/settings.json", "w"))
env = dict(os.environ, KMAP_DIAG_LOG=d + "/diag.txt")
p = subprocess.Popen([binary, "run", "--settings", d + "/settings.json"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
time.sleep(1)
def rss():
    for line in open("/proc/%d/status" % p.pid):
        if line.startswith("VmRSS:"): return int(line.split()[1])
# warm up: one connection, then measure
w = socket.create_connection(("127.0.0.1", port)); w.recv(100); time.sleep(0.3)
before = rss()
socks = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port)); socks.append(s)
got = sum(1 for s in socks if len(s.recv(100)) > 0)
print("challenges received:", got)
time.sleep(1.0)
after = rss()
print("connections=%d rss_before_kb=%d rss_after_kb=%d per_connection_bytes=%.0f" % (n, before, after, (after - before) * 1024.0 / n))
p.terminate(); p.wait()
