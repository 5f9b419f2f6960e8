#!/usr/bin/python3
"""Kills a local freightdesk-server with SIGKILL over and over while one
`freightdesk-cli listen --login --reconnect` stays up, and checks that the
client recovers every time and does not grow:

- after each restart the client must report the relogin and receive a push;
- the client's threads, open descriptors and resident memory are sampled at
  cycles 1, 10 and the last;
- the time from the server listening again to the session logged in again
  should stay within the retry interval plus one connect.

    bench/restart-soak.py [build] [--cycles 100] [--retry-interval MS]
"""
import argparse
import json
import os
import select
import signal
import socket
import statistics
import subprocess
import tempfile
import time


def free_ports(count):
    """Ports below the range handed out to outgoing connections, so none is taken meanwhile."""
    ports, port = [], 20000 + os.getpid() % 1000 * 10
    while len(ports) < count:
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
                ports.append(port)
            except OSError:
                pass
        port += 1
    return ports


def sample(pid):
    status = {}
    with open("/proc/%d/status" % pid) as lines:
        for line in lines:
            key, _, value = line.partition(":")
            status[key] = value.split()
    return {
        "threads": int(status["Threads"][0]),
        "fds": len(os.listdir("/proc/%d/fd" % pid)),
        "rssKiB": int(status["VmRSS"][0]),
    }


class Lines:
    """Lines of a process's output, waited for with a deadline."""

    def __init__(self, stream):
        self.stream, self.buffer = stream, b""

    def until(self, needle, seconds):
        due = time.monotonic() + seconds
        while True:
            while b"\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\n", 1)
                if needle in line:
                    return line
            left = due - time.monotonic()
            if left <= 0 or not select.select([self.stream], [], [], left)[0]:
                raise TimeoutError("no %r within %ss" % (needle, seconds))
            chunk = os.read(self.stream.fileno(), 65536)
            if not chunk:
                raise EOFError("the client ended")
            self.buffer += chunk


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--cycles", type=int, default=100)
    parser.add_argument("--retry-interval", type=int, default=1000)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    server_bin = os.path.join(build, "server", "freightdesk-server")
    cli = os.path.join(build, "cli", "freightdesk-cli")
    addr, msg, task = free_ports(3)
    data = tempfile.mkdtemp(prefix="fd-soak-")
    server_cmd = [server_bin, "--addr-port", str(addr), "--msg-port", str(msg), "--task-port", str(task),
                  "--user", "admin:secret", "--data", data, "--quiet"]

    def start_server():
        process = subprocess.Popen(server_cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        process.stdout.readline()  # its ports: it listens from here on
        return process, time.monotonic()

    def push(title):
        out = subprocess.run([server_bin, "push-news", "--title", title, "--title-url", "u", "--text", "t",
                              "--text-url", "v", "--data", data], capture_output=True, text=True).stdout
        return '"delivered":1' in out

    server, _ = start_server()
    client = subprocess.Popen(
        [cli, "listen", "--login", "--reconnect", "--retry-interval", str(args.retry_interval), "--host", "127.0.0.1",
         "--node", "china", "--addr-port", str(addr), "--msg-port", str(msg), "--task-port", str(task),
         "--user", "admin"], env=dict(os.environ, FD_PASSWORD="secret"), stdout=subprocess.PIPE)
    lines = Lines(client.stdout)
    samples, recoveries, pushes, recover_ms = {}, 0, 0, []
    try:
        time.sleep(1)
        if push("cycle 0"):
            lines.until(b"OnAllConnectionsMessage", 15)
            pushes += 1
        for cycle in range(1, args.cycles + 1):
            server.kill()
            server.wait()
            lines.until(b'"event":"OnDisconnect"', 15)
            server, listening = start_server()
            lines.until(b'"event":"OnReloginSuccess"', args.retry_interval / 1000 + 15)
            recover_ms.append((time.monotonic() - listening) * 1000)
            recoveries += 1
            title = "cycle %d" % cycle
            if not push(title):
                raise RuntimeError("push of %s reached nobody" % title)
            if title.encode() not in lines.until(b"OnAllConnectionsMessage", 15):
                raise RuntimeError("another push arrived than %s" % title)
            pushes += 1
            if cycle in (1, 10, args.cycles):
                samples[cycle] = sample(client.pid)
    finally:
        client.send_signal(signal.SIGTERM)
        client.wait(10)
        server.kill()
    recover_ms.sort()
    print(json.dumps({
        "cycles": args.cycles, "recoveries": recoveries, "pushesReceived": pushes,
        "retryIntervalMs": args.retry_interval,
        "recoverMs": {"p50": round(statistics.median(recover_ms)), "max": round(recover_ms[-1])},
        "client": samples}))
    print()
    print("| cycle | threads | open descriptors | resident memory |")
    print("|---|---|---|---|")
    for cycle, values in samples.items():
        print("| %d | %d | %d | %.1f MiB |" % (cycle, values["threads"], values["fds"], values["rssKiB"] / 1024))


if __name__ == "__main__":
    main()
