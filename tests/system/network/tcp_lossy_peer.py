#!/usr/bin/env python3
# The build machine's side of the TCP test over a lossy link: it takes the guest's connections one
# after another, reads each to its end, checks the data, and answers with the number of bytes it
# got before it closes. Every wait is bounded; it says what went wrong and exits 1.
import socket
import sys

MACHINE = "10.9.0.1"
PORT = 41010
CONNECTIONS = 2
PATIENCE = 60
RECEIVE_BUFFER = 65536


def fail(why):
    print("tcp_lossy_peer:", why, file=sys.stderr)
    sys.exit(1)


def pattern(length):
    return bytes((i * 7 + 1 + i // 251) & 0xFF for i in range(length))


with socket.socket() as server:
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # A fixed buffer keeps the window we offer from growing during the transfer: an ACK that
    # opens the window is no duplicate to the guest, and would not report the hole.
    server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
    server.bind((MACHINE, PORT))
    server.listen(1)
    server.settimeout(PATIENCE)
    for turn in range(CONNECTIONS):
        connection, _ = server.accept()
        with connection:
            connection.settimeout(PATIENCE)
            received = bytearray()
            while piece := connection.recv(65536):
                received += piece
            if bytes(received) != pattern(len(received)):
                fail(f"connection {turn + 1}: the guest's {len(received)} bytes arrived changed")
            connection.sendall(str(len(received)).encode())
