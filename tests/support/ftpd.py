#!/usr/bin/python3
"""A real FTP server (pyftpdlib) for the tests; started by FtpServer, or by
the simulated board (--boards) to serve many boards at once.

Single server: prints "READY <port>" on stdout once it listens.

Events, one line each: "CMD <command> [<argument>]" for every command
received (the password masked), "RECEIVED <name> <size>" / "INCOMPLETE <name>"
for every upload, and for every transfer the server's own verdict with how the
data connection ended:
    "TRANSFER STOR <name> completed=<0|1> bytes=<n> end=<eof|reset|abor|closed>"
eof is an orderly close by the client, which in stream mode is the end of the
file; reset a reset by the client; abor an ABOR that came first; closed an end
the server chose itself. pyftpdlib counts a reset as complete; the end tells
it apart.

--boards: one process, one IO loop, one listener per board on port 21 of the
board's own address, each with its own user, password, folder and events
file. Driven line by line on stdin, each line answered "ok" or "err TEXT":
    serve ID ADDR PASSWORD_HEX FOLDER_HEX   serve (or take a new password);
                      uploads land in FOLDER/root, events go to FOLDER/events
    move ID ADDR      listen at another address; the board's sessions end
    silence ID        as a board that reboots: its sessions end and port 21
                      neither accepts nor answers (see silence())
    wake ID           accept again
    drop ID           end the board's sessions
    stop ID           end everything of the board
It prints "READY" once it reads commands, and "STORED ID NAME" whenever a
board received a whole file. It ends when stdin ends.
"""
import argparse
import binascii
import logging
import os
import socket
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.ioloop import IOLoop, RetryError
from pyftpdlib.servers import FTPServer

PERMISSIONS = "elradfmwMT"


class Data(DTPHandler):
    end = None

    def recv(self, buffer_size):
        # As the base class does, but telling a reset from an orderly close.
        try:
            chunk = self.socket.recv(buffer_size)
        except ConnectionResetError:
            self.end = self.end or "reset"
            self.handle_close()
            return b""
        except (BlockingIOError, InterruptedError):
            raise RetryError
        if not chunk:
            self.end = self.end or "eof"
            self.handle_close()
        return chunk

    def close(self):
        if not self._closed:
            self.cmd_channel.data_end = self.end or "closed"
        DTPHandler.close(self)


def handler_class(event, authorizer, stored=None, sessions=None):
    """A handler whose events go to event(text); stored(name) hears of every
    whole file, sessions holds the open ones."""

    class Handler(FTPHandler):
        dtp_handler = Data
        data_end = "closed"
        # A refused login is answered at once: the tests have no time to lose.
        auth_failed_timeout = 0

        def __init__(self, *args, **kwargs):
            FTPHandler.__init__(self, *args, **kwargs)
            if sessions is not None:
                sessions.add(self)

        def close(self):
            if sessions is not None:
                sessions.discard(self)
            FTPHandler.close(self)

        def pre_process_command(self, line, cmd, arg):
            if cmd not in self.proto_cmds and cmd[-4:] in ("ABOR", "STAT", "QUIT"):
                line = cmd[-4:]  # after the Telnet IP and Synch, as pyftpdlib reads it
            if cmd == "PASS":
                event("CMD PASS ******")
            else:
                event("CMD " + line)
            return FTPHandler.pre_process_command(self, line, cmd, arg)

        def ftp_ABOR(self, line):
            if self.data_channel is not None:
                self.data_channel.end = self.data_channel.end or "abor"
            return FTPHandler.ftp_ABOR(self, line)

        def log_transfer(self, cmd, filename, receive, completed, elapsed, bytes):
            event("TRANSFER %s %s completed=%d bytes=%d end=%s" % (
                cmd, os.path.basename(filename), 1 if completed else 0, bytes, self.data_end))
            FTPHandler.log_transfer(self, cmd, filename, receive, completed, elapsed, bytes)

        def on_file_received(self, file):
            event("RECEIVED %s %d" % (os.path.basename(file), os.path.getsize(file)))
            if stored is not None:
                stored(os.path.basename(file))

        def on_incomplete_file_received(self, file):
            event("INCOMPLETE " + os.path.basename(file))

    Handler.authorizer = authorizer
    return Handler


def event_writer(path):
    events = open(path, "a", buffering=1)

    def event(text):
        events.write(text + "\n")
        events.flush()

    return event, events


def drain(sock):
    """Takes every connection the kernel completed and closes it."""
    while True:
        try:
            conn, _ = sock.accept()
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            return
        conn.close()


class Board:
    def __init__(self, board_id, ioloop):
        self.id = board_id
        self.ioloop = ioloop
        self.address = None
        self.server = None
        self.plug = None
        self.sessions = set()
        self.authorizer = None
        self.handler = None
        self.events = None

    def setup(self, password, folder):
        root = os.path.join(folder, "root")
        os.makedirs(root, exist_ok=True)
        if self.authorizer is None:
            event, self.events = event_writer(os.path.join(folder, "events"))
            self.authorizer = DummyAuthorizer()
            self.handler = handler_class(event, self.authorizer, self.stored, self.sessions)
        else:
            self.authorizer.remove_user("tq340")
        self.authorizer.add_user("tq340", password, root, perm=PERMISSIONS)

    def stored(self, name):
        print("STORED %s %s" % (self.id, name), flush=True)

    def listen(self, address):
        self.address = address
        self.server = FTPServer((address, 21), self.handler, ioloop=self.ioloop)
        # Every server of this process shares one loop; the loop's own count
        # of connections is no limit of a single board.
        self.server.max_cons = 0

    def end_sessions(self):
        for s in list(self.sessions):
            s.close()

    def close(self):
        self.end_sessions()
        if self.plug is not None:
            self.plug.close()
            self.plug = None
        if self.server is not None:
            self.server.close()
            self.server = None

    def silence(self):
        """Port 21 keeps its listener but answers nothing: the listener leaves
        the loop, its queue of completed connections shrinks to one place and
        one connection of our own fills it, so the kernel drops every further
        connection request without an answer."""
        if self.server is None or self.plug is not None:
            return
        self.server.del_channel()
        sock = self.server.socket
        drain(sock)
        sock.listen(0)
        self.plug = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.plug.setblocking(False)
        self.plug.connect_ex((self.address, 21))
        self.end_sessions()

    def wake(self):
        if self.server is None or self.plug is None:
            return
        sock = self.server.socket
        sock.listen(100)
        drain(sock)  # the plug's connection, and nothing that came meanwhile
        self.plug.close()
        self.plug = None
        self.server.add_channel()


class Control:
    """The command lines on stdin, read inside the IO loop."""

    def __init__(self, ioloop):
        self.ioloop = ioloop
        self.boards = {}
        self.fd = sys.stdin.fileno()
        os.set_blocking(self.fd, False)
        self.pending = b""
        ioloop.register(self.fd, self, ioloop.READ)

    def readable(self):
        return True

    def writable(self):
        return False

    def handle_read_event(self):
        try:
            data = os.read(self.fd, 65536)
        except (BlockingIOError, InterruptedError):
            return
        if not data:
            self.handle_close()
        self.pending += data
        while b"\n" in self.pending:
            line, self.pending = self.pending.split(b"\n", 1)
            if line.strip():
                answer = self.command(line.decode("utf-8", "replace").split())
                print(answer, flush=True)

    def handle_close(self):
        for b in self.boards.values():
            b.close()
        raise SystemExit(0)

    def handle_error(self):
        logging.exception("control")
        raise SystemExit(1)

    def command(self, w):
        try:
            cmd = w[0]
            if cmd == "serve" and len(w) == 5:
                board = self.boards.get(w[1])
                if board is None:
                    board = Board(w[1], self.ioloop)
                password, folder = (
                    "" if x == "-" else binascii.unhexlify(x).decode("utf-8") for x in w[3:5])
                board.setup(password, folder)
                if board.server is not None and board.address != w[2]:
                    board.close()
                if board.server is None:
                    board.listen(w[2])
                self.boards[w[1]] = board
                return "ok"
            board = self.boards.get(w[1]) if len(w) >= 2 else None
            if board is None:
                return "err unknown board or command"
            if cmd == "move" and len(w) == 3:
                board.close()
                board.listen(w[2])
            elif cmd == "silence" and len(w) == 2:
                board.silence()
            elif cmd == "wake" and len(w) == 2:
                board.wake()
            elif cmd == "drop" and len(w) == 2:
                board.end_sessions()
            elif cmd == "stop" and len(w) == 2:
                board.close()
                del self.boards[w[1]]
            else:
                return "err unknown command"
            return "ok"
        except (OSError, ValueError) as err:
            return "err " + str(err).replace("\n", " ")


def serve_boards():
    # Bigger reads: fewer turns of the one loop per upload when many boards
    # take an archive at once.
    Data.ac_in_buffer_size = 256 * 1024
    ioloop = IOLoop.instance()
    Control(ioloop)
    print("READY", flush=True)
    try:
        ioloop.loop()
    except SystemExit as done:
        return done.code
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--boards", action="store_true")
    ap.add_argument("--root")
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--user", default="tq340")
    ap.add_argument("--password", default="")
    ap.add_argument("--events")
    ap.add_argument("--multiline", action="store_true",
                    help="multi-line greeting and login reply with digit lines")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()

    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.ERROR)
    if args.boards:
        return serve_boards()
    if not args.root or not args.events:
        ap.error("--root and --events are required")

    event, _ = event_writer(args.events)
    login = "Login successful."
    auth = DummyAuthorizer()
    handler = handler_class(event, auth)
    if args.multiline:
        handler.banner = ("Test server ready.\r\n"
                          "220-dashes inside are text\r\n"
                          "100 lines may start with digits\r\n"
                          " 220 and so may indented codes")
        login = ("Welcome.\r\n"
                 "230-still the same reply\r\n"
                 "331 not a reply of its own\r\n"
                 "2024 is just a year")
    auth.add_user(args.user, args.password, args.root, perm=PERMISSIONS, msg_login=login)

    server = FTPServer((args.address, args.port), handler)
    print("READY %d" % server.address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
