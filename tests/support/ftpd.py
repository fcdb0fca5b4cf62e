#!/usr/bin/python3
"""A real FTP server (pyftpdlib) for the tests; started by FtpServer.

Prints "READY <port>" on stdout once it listens. Writes one line per event to
the --events file: "CMD <command> [<argument>]" for every command received
(the password masked), "RECEIVED <name> <size>" / "INCOMPLETE <name>" for
every upload, and for every transfer the server's own verdict with how the
data connection ended:
    "TRANSFER STOR <name> completed=<0|1> bytes=<n> end=<eof|reset|abor|closed>"
eof is an orderly close by the client, which in stream mode is the end of the
file; reset a reset by the client; abor an ABOR that came first; closed an end
the server chose itself. pyftpdlib counts a reset as complete; the end tells
it apart.
"""
import argparse
import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.ioloop import RetryError
from pyftpdlib.servers import FTPServer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--user", default="tq340")
    ap.add_argument("--password", default="")
    ap.add_argument("--events", required=True)
    ap.add_argument("--multiline", action="store_true",
                    help="multi-line greeting and login reply with digit lines")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()

    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.ERROR)
    events = open(args.events, "a", buffering=1)

    def event(text):
        events.write(text + "\n")
        events.flush()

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

    class Handler(FTPHandler):
        dtp_handler = Data
        data_end = "closed"
        # A refused login is answered at once: the tests have no time to lose.
        auth_failed_timeout = 0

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

        def on_incomplete_file_received(self, file):
            event("INCOMPLETE " + os.path.basename(file))

    login = "Login successful."
    if args.multiline:
        Handler.banner = ("Test server ready.\r\n"
                          "220-dashes inside are text\r\n"
                          "100 lines may start with digits\r\n"
                          " 220 and so may indented codes")
        login = ("Welcome.\r\n"
                 "230-still the same reply\r\n"
                 "331 not a reply of its own\r\n"
                 "2024 is just a year")
    auth = DummyAuthorizer()
    auth.add_user(args.user, args.password, args.root, perm="elradfmwMT", msg_login=login)
    Handler.authorizer = auth

    server = FTPServer((args.address, args.port), Handler)
    print("READY %d" % server.address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
