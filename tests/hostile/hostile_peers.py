"""Hostile SMTP peers: servers that misbehave in ways a real one would not,
each on port 25 of its own loopback address, one thread per connection.

A peer's `mode` chooses its fault (see MODES). Every peer is started and
stopped by the test that uses it; stopping ends every connection it holds.
"""

import socket
import struct
import threading
import time

CONTINUATION_LINES = 2000
FLOOD_BYTES = 10 << 20   # sent without a line end
DRIP_INTERVAL_S = 0.5
BIND_RETRY_S = 10.0

MODES = {
    "silent": "accepts the connection and never sends a byte",
    "close_after_greeting": "greets with 220 and closes",
    "reset_mid_reply": "greets, accepts HELO, sends half a reply to MAIL, then resets",
    "drip": "sends a greeting that never ends, one byte every 500 ms",
    "flood": "sends 10 MiB without a line end as its greeting",
    "quote_flood": "the same with double quotes, which a page escapes to six bytes each",
    "nul": "puts NUL bytes and markup in its replies and refuses MAIL",
    "continuation_flood": "answers 250 to everything at once, each reply 2,000 lines long",
    "silent_after_data": "accepts DATA, reads the message and never answers its end",
    "slow_ok": "a correct server that waits 300 ms before greeting",
}


def multi_line(code: int, lines: int) -> bytes:
    """A reply of `lines` continuation lines and its last line."""
    body = b"".join(b"%d-continuation line %d of a long reply\r\n" % (code, i) for i in range(lines))
    return body + b"%d end of the long reply\r\n" % code


class HostilePeer:
    def __init__(self, address: str, mode: str, port: int = 25):
        if mode not in MODES:
            raise ValueError(f"unknown mode {mode!r}")
        self.address = address
        self.port = port
        self.mode = mode
        self.connections = 0
        self.messages = 0          # end-of-data marks seen (silent_after_data, slow_ok)
        self.lines = []            # command lines received, data lines left out
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._listener = None
        self._threads = []
        self._open = set()

    # -- life cycle -------------------------------------------------------
    def start(self) -> "HostilePeer":
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # A server on 0.0.0.0:25 elsewhere on the machine (a mail system
        # being installed, say) blocks every 127.0.0.N:25 for a moment.
        deadline = time.monotonic() + BIND_RETRY_S
        while True:
            try:
                self._listener.bind((self.address, self.port))
                break
            except OSError:
                if time.monotonic() > deadline:
                    self._listener.close()
                    raise
                time.sleep(0.2)
        self._listener.listen(128)
        self._listener.settimeout(0.2)
        accept = threading.Thread(target=self._accept, daemon=True)
        accept.start()
        self._threads.append(accept)
        return self

    def stop(self) -> None:
        self._stopping.set()
        with self._lock:
            for conn in list(self._open):
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        for thread in list(self._threads):
            thread.join(timeout=10)
        if self._listener is not None:
            self._listener.close()

    def __enter__(self) -> "HostilePeer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    # -- serving ----------------------------------------------------------
    def _accept(self) -> None:
        while not self._stopping.is_set():
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self.connections += 1
                self._open.add(conn)
            thread = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            thread.start()
            with self._lock:
                self._threads = [t for t in self._threads if t.is_alive()] + [thread]

    def _serve(self, conn: socket.socket) -> None:
        conn.settimeout(30)
        try:
            getattr(self, "_run_" + self.mode)(conn)
        except OSError:
            pass  # the client went away: that ends the conversation
        finally:
            with self._lock:
                self._open.discard(conn)
            conn.close()

    def _drain(self, conn: socket.socket) -> None:
        """Reads and drops everything until the client closes or the peer stops."""
        conn.settimeout(0.2)
        while not self._stopping.is_set():
            try:
                if not conn.recv(65536):
                    return
            except socket.timeout:
                continue

    def _lines(self, conn: socket.socket):
        """Yields each command line; data after DATA is read up to its end
        mark, which yields "." once."""
        pending = b""
        in_data = False
        while not self._stopping.is_set():
            chunk = conn.recv(65536)
            if not chunk:
                return
            pending += chunk
            while b"\r\n" in pending:
                line, pending = pending.split(b"\r\n", 1)
                if in_data:
                    if line == b".":
                        in_data = False
                        with self._lock:
                            self.messages += 1
                        yield b"."
                    continue
                with self._lock:
                    self.lines.append(line.decode("latin-1"))
                verb = line.split(b" ", 1)[0].split(b":", 1)[0].upper()
                in_data = yield verb
                in_data = bool(in_data)

    def _converse(self, conn: socket.socket, answer) -> None:
        """Runs a line-by-line conversation: answer(verb) gives the reply
        bytes (None: stop answering); DATA's 354 switches to reading data."""
        lines = self._lines(conn)
        try:
            verb = next(lines)
            while True:
                reply = answer(verb)
                if reply is None:
                    self._drain(conn)
                    return
                conn.sendall(reply)
                if verb == b"QUIT":
                    return
                verb = lines.send(verb == b"DATA" and reply.startswith(b"354"))
        except StopIteration:
            return

    # -- the faults -------------------------------------------------------
    def _run_silent(self, conn):
        self._drain(conn)

    def _run_close_after_greeting(self, conn):
        conn.sendall(b"220 hostile.test ready\r\n")

    def _run_reset_mid_reply(self, conn):
        conn.sendall(b"220 hostile.test ready\r\n")
        for verb in self._lines(conn):
            if verb == b"MAIL":
                conn.sendall(b"250 2.1.0 half a rep")
                # A zero linger time makes close send RST instead of FIN; the
                # bytes already sent stay readable before the reset.
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            conn.sendall(b"250 ok\r\n")

    def _run_drip(self, conn):
        conn.sendall(b"220 ")
        while not self._stopping.wait(DRIP_INTERVAL_S):
            conn.sendall(b"x")

    def _run_flood(self, conn, byte=b"A"):
        block = byte * 65536
        for _ in range(FLOOD_BYTES // len(block)):
            if self._stopping.is_set():
                return
            conn.sendall(block)
        self._drain(conn)

    def _run_quote_flood(self, conn):
        self._run_flood(conn, b'"')

    def _run_nul(self, conn):
        conn.sendall(b"220 hostile\x00.test \x00ready\r\n")
        replies = {b"HELO": b"250 \x00\x00\r\n",
                   b"MAIL": b"550 \x00<b>refused</b>\x00 & \"gone\"\r\n",
                   b"QUIT": b"221 \x00bye\r\n"}
        self._converse(conn, lambda verb: replies.get(verb, b"250 ok\r\n"))

    def _run_continuation_flood(self, conn):
        conn.sendall(multi_line(220, CONTINUATION_LINES))
        reply = multi_line(250, CONTINUATION_LINES)
        self._converse(conn, lambda verb: reply)

    def _run_silent_after_data(self, conn):
        conn.sendall(b"220 hostile.test ready\r\n")
        replies = {b"DATA": b"354 go ahead\r\n", b".": None, b"QUIT": b"221 bye\r\n"}
        self._converse(conn, lambda verb: replies.get(verb, b"250 ok\r\n"))

    def _run_slow_ok(self, conn):
        if self._stopping.wait(0.3):
            return
        conn.sendall(b"220 slow.test ready\r\n")
        replies = {b"DATA": b"354 go ahead\r\n", b".": b"250 queued\r\n", b"QUIT": b"221 bye\r\n"}
        self._converse(conn, lambda verb: replies.get(verb, b"250 ok\r\n"))
