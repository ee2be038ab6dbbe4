#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""TLS partners on loopback for the tlsnet caller's tests in either build (the Windows one under
Wine): the test CA made by examples/tlsnet-test-ca.sh, and one listener per kind, each echoing
tlsnet's framing (a 4-byte length, then the body) with the system's OpenSSL.

    host_peer.py start DIR    makes DIR/ (the CA), starts the listeners in the background and
                              writes DIR/ports (kind=port lines) once they listen
    host_peer.py stop DIR     ends them (their process id is in DIR/pid)
The listeners end by themselves after two minutes."""
import os, signal, socket, ssl, subprocess, sys, threading, time

KINDS = {"good": "server", "stranger": "stranger", "wronghost": "wronghost", "expired": "expired",
         "mutual": "server"}  # mutual: callers must show a certificate from the CA


def echo(conn):
    try:
        while True:
            head = b""
            while len(head) < 4:
                part = conn.recv(4 - len(head))
                if not part:
                    return
                head += part
            length = int.from_bytes(head, "big")
            body = b""
            while len(body) < length:
                part = conn.recv(length - len(body))
                if not part:
                    return
                body += part
            conn.sendall(head + body)
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def serve(listener, context):
    while True:
        try:
            raw, _ = listener.accept()
        except OSError:
            return
        def run(raw=raw):
            try:
                if context is None:  # a partner in the clear: a tcpnet frame at once
                    raw.sendall(b"\0\0\0\5hello")
                    time.sleep(1)
                    raw.close()
                    return
                raw.settimeout(10)
                echo(context.wrap_socket(raw, server_side=True))
            except (OSError, ssl.SSLError):
                raw.close()
        threading.Thread(target=run, daemon=True).start()


def start(directory):
    source = os.path.dirname(os.path.abspath(__file__))
    script = os.path.join(source, "..", "..", "..", "examples", "tlsnet-test-ca.sh")
    subprocess.run(["rm", "-rf", directory], check=True)
    subprocess.run(["sh", script, directory], check=True)
    if os.fork() != 0:
        for _ in range(100):
            if os.path.exists(os.path.join(directory, "ports")):
                return
            time.sleep(0.05)
        sys.exit("host_peer: the listeners did not start")
    os.setsid()
    # The test runner waits for the output of what it started: this process keeps none of it.
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    lines = []
    for kind, name in list(KINDS.items()) + [("plain", None)]:
        context = None
        if name is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.minimum_version = ssl.TLSVersion.TLSv1_2
            context.load_cert_chain(os.path.join(directory, name + ".pem"), os.path.join(directory, name + ".key"))
            if kind == "mutual":
                context.verify_mode = ssl.CERT_REQUIRED
                context.load_verify_locations(os.path.join(directory, "ca.pem"))
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        lines.append("%s=%d\n" % (kind, listener.getsockname()[1]))
        threading.Thread(target=serve, args=(listener, context), daemon=True).start()
    with open(os.path.join(directory, "pid"), "w") as f:
        f.write(str(os.getpid()))
    with open(os.path.join(directory, "ports.tmp"), "w") as f:
        f.writelines(lines)
    os.rename(os.path.join(directory, "ports.tmp"), os.path.join(directory, "ports"))
    time.sleep(120)
    os._exit(0)


def stop(directory):
    try:
        with open(os.path.join(directory, "pid")) as f:
            os.kill(int(f.read()), signal.SIGTERM)
    except (OSError, ValueError):
        pass


if __name__ == "__main__":
    {"start": start, "stop": stop}[sys.argv[1]](sys.argv[2])
