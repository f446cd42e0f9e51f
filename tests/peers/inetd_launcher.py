#!/usr/bin/env python3
"""A minimal inetd: listens on 127.0.0.1 at each PORT and runs COMMAND for
every connection with the socket as its standard input and output.

Usage: inetd_launcher.py PORT... -- COMMAND [ARG...]

Prints "connection PORT" for every connection it hands over, so a test can
count the sessions a client opened. Ended by SIGTERM or SIGKILL; sessions
still running are separate processes and end with their connections.
"""
import os
import selectors
import signal
import socket
import sys


def main():
    separator = sys.argv.index("--")
    ports = [int(port) for port in sys.argv[1:separator]]
    command = sys.argv[separator + 1:]
    # Sessions are reaped by the kernel; nothing here waits for them.
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    selector = selectors.DefaultSelector()
    for port in ports:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen(64)
        selector.register(listener, selectors.EVENT_READ, port)
    while True:
        for key, _ in selector.select():
            connection, _ = key.fileobj.accept()
            print(f"connection {key.data}", flush=True)
            if os.fork() == 0:
                for other in list(selector.get_map().values()):
                    other.fileobj.close()
                signal.signal(signal.SIGCHLD, signal.SIG_DFL)
                os.dup2(connection.fileno(), 0)
                os.dup2(connection.fileno(), 1)
                connection.close()
                try:
                    os.execvp(command[0], command)
                finally:
                    os._exit(127)
            connection.close()


if __name__ == "__main__":
    main()
