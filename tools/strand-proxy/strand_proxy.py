#!/usr/bin/env python3
"""strand-proxy: carries TCP connections from one address to another, for
tests of SML strands: each connection's bytes can be held back (--delay-ms
before every piece passed on, both ways) or the connection cut once it has
carried N bytes (--cut-after, both ways counted together; both sides are
reset, as a broken link would leave them).

  strand_proxy.py --listen HOST:PORT --to HOST:PORT [--delay-ms MS] [--cut-after N]

Prints "strand-proxy: ready" once it listens, and "strand-proxy: cut after
N bytes" on standard error for every cut connection. Runs until killed.
"""
import argparse
import socket
import struct
import sys
import threading
import time


def address(text):
    host, _, port = text.rpartition(":")
    if not host or not port.isdigit():
        raise argparse.ArgumentTypeError("HOST:PORT expected: " + text)
    return host, int(port)


def reset(sock):
    # A zero linger makes close() send a reset instead of a clean end.
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


class Connection:
    def __init__(self, near, far, delay, cut_after):
        self.near, self.far = near, far
        self.delay, self.cut_after = delay, cut_after
        self.carried = 0
        self.cut = False
        self.lock = threading.Lock()

    def pump(self, source, sink):
        while True:
            try:
                data = source.recv(16384)
            except OSError:
                data = b""
            if not data:
                break
            if self.delay:
                time.sleep(self.delay)
            with self.lock:
                if self.cut:
                    return
                if self.cut_after is not None and self.carried + len(data) >= self.cut_after:
                    data = data[: self.cut_after - self.carried]
                    self.cut = True
                self.carried += len(data)
            try:
                if data:
                    sink.sendall(data)
            except OSError:
                break
            if self.cut:
                print("strand-proxy: cut after %d bytes" % self.carried, file=sys.stderr, flush=True)
                reset(self.near)
                reset(self.far)
                return
        # One side ended: pass the end on.
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def run(self):
        threads = [threading.Thread(target=self.pump, args=(self.near, self.far), daemon=True),
                   threading.Thread(target=self.pump, args=(self.far, self.near), daemon=True)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if not self.cut:
            self.near.close()
            self.far.close()


def main():
    parser = argparse.ArgumentParser(description="Carries TCP connections, delayed or cut.")
    parser.add_argument("--listen", type=address, required=True)
    parser.add_argument("--to", type=address, required=True)
    parser.add_argument("--delay-ms", type=int, default=0)
    parser.add_argument("--cut-after", type=int, default=None)
    args = parser.parse_args()
    if args.delay_ms < 0 or (args.cut_after is not None and args.cut_after < 0):
        parser.error("negative delay or count")
    family = socket.AF_INET6 if ":" in args.listen[0] else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(args.listen)
    listener.listen(16)
    print("strand-proxy: ready", flush=True)
    while True:
        near, _ = listener.accept()
        try:
            far = socket.create_connection(args.to, timeout=10)
        except OSError as e:
            print("strand-proxy: cannot reach %s:%d: %s" % (args.to[0], args.to[1], e), file=sys.stderr,
                  flush=True)
            reset(near)
            continue
        far.settimeout(None)
        for s in (near, far):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        c = Connection(near, far, args.delay_ms / 1000.0, args.cut_after)
        threading.Thread(target=c.run, daemon=True).start()


if __name__ == "__main__":
    main()
