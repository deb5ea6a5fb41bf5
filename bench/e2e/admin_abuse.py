#!/usr/bin/env python3
"""Clients that do not play fair against a running admin endpoint, with the server's
memory and the health check's latency meanwhile. Loopback only; every loop is bounded.

    admin_abuse.py PORT SERVER_PID
"""
import socket
import sys
import threading
import time

HOST = '127.0.0.1'


def status_kb(pid, key):
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            if line.startswith(key + ':'):
                return int(line.split()[1])
    return -1


def answer(sock):
    sock.settimeout(5)
    try:
        return sock.recv(64).split(b'\r\n')[0].decode(errors='replace')
    except OSError as e:
        return f'no answer ({e})'


def flood(port, head, block, step, total):
    """Sends `head`, then `block` (worth `step`) until the server stops taking it or
    `total` went; what was sent and the first line of the answer."""
    s = socket.create_connection((HOST, port))
    s.sendall(head)
    sent = 0
    s.settimeout(10)
    try:
        while sent < total:
            s.sendall(block)
            sent += step
    except OSError:
        pass
    return sent, answer(s)


def chunked_body(port, total):
    return flood(port, b'POST /terminals/350000000000000/tasks HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n',
                 b'%x\r\n' % 65536 + b'x' * 65536 + b'\r\n', 65536, total)


def header_lines(port, count):
    return flood(port, b'GET /healthz HTTP/1.1\r\nHost: x\r\n',
                 b''.join(b'X-Filler-%d: y\r\n' % i for i in range(1000)), 1000, count)


def healthz_ms(port):
    t0 = time.perf_counter()
    s = socket.create_connection((HOST, port))
    s.sendall(b'GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n')
    s.settimeout(120)
    data = b''
    while True:
        c = s.recv(4096)
        if not c:
            break
        data += c
    s.close()
    return (time.perf_counter() - t0) * 1000, data.split(b'\r\n')[0].decode()


def main():
    port, pid = int(sys.argv[1]), int(sys.argv[2])
    print(f'RSS at rest: {status_kb(pid, "VmRSS")} kB (peak {status_kb(pid, "VmHWM")} kB)')
    sent, first = chunked_body(port, 400 << 20)
    print(f'chunked body: {sent >> 20} MiB taken of 400 MiB, answer "{first}"; '
          f'RSS {status_kb(pid, "VmRSS")} kB (peak {status_kb(pid, "VmHWM")} kB)')
    sent, first = header_lines(port, 1000000)
    print(f'header lines: {sent} taken of 1000000, answer "{first}"; '
          f'RSS {status_kb(pid, "VmRSS")} kB (peak {status_kb(pid, "VmHWM")} kB)')

    silent = [socket.create_connection((HOST, port)) for _ in range(150)]
    stop = threading.Event()

    def slow():
        while not stop.is_set():
            try:
                s = socket.create_connection((HOST, port))
                s.sendall(b'GET /healthz HTTP/1.1\r\nX-Slow: ')
                while not stop.wait(3):
                    s.sendall(b'x')
            except OSError:
                continue

    slow_clients = [threading.Thread(target=slow, daemon=True) for _ in range(2)]
    for t in slow_clients:
        t.start()
    time.sleep(1)
    samples = []
    for _ in range(40):
        ms, line = healthz_ms(port)
        samples.append(ms)
        if not line.startswith('HTTP/1.1 200'):
            print(f'healthz answered "{line}"')
        time.sleep(0.25)
    stop.set()
    samples.sort()
    print(f'healthz with 150 silent connections and 2 slow-header clients, {len(samples)} requests: '
          f'median {samples[len(samples) // 2]:.2f} ms, p95 {samples[int(len(samples) * 0.95)]:.2f} ms, '
          f'max {samples[-1]:.2f} ms')
    for s in silent:
        s.close()


if __name__ == '__main__':
    main()
