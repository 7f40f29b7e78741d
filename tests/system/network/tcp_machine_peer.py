#!/usr/bin/env python3
# The build machine's side of the TCP test against its own stack: a 4 MB transfer each way in
# odd-sized pieces, a connection to a closed guest port, and a close with unread data.
import socket
import sys
import time

MACHINE = "10.9.0.1"
GUEST = "10.9.0.2"
TRANSFER_PORT, CLOSED_GUEST_PORT, UNREAD_PORT = 41000, 41002, 41003
TOTAL = 4 * 1024 * 1024
PIECES = [1, 7, 1000, 3873, 4095, 65536, 12345]
PATIENCE = 60


def pattern(length, seed):
    block = bytes(((i * 7 + seed + i // 251) & 0xFF) for i in range(251 * 256))
    return (block * (length // len(block) + 1))[:length]


def listener(port):
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((MACHINE, port))
    server.listen(1)
    server.settimeout(PATIENCE)
    return server


def fail(why):
    print("tcp_machine_peer:", why, file=sys.stderr)
    sys.exit(1)


def transfer():
    server = listener(TRANSFER_PORT)
    connection, _ = server.accept()
    connection.settimeout(PATIENCE)
    received = bytearray()
    while len(received) < TOTAL:
        piece = connection.recv(65536)
        if not piece:
            fail("the guest's data ended after %d bytes" % len(received))
        received += piece
    if bytes(received) != pattern(TOTAL, 1):
        fail("the guest's data arrived changed")
    outgoing = pattern(TOTAL, 2)
    sent = 0
    turn = 0
    while sent < TOTAL:
        size = min(PIECES[turn % len(PIECES)], TOTAL - sent)
        connection.sendall(outgoing[sent:sent + size])
        sent += size
        turn += 1
    connection.shutdown(socket.SHUT_WR)
    if connection.recv(1):
        fail("the guest sent more than it should")
    connection.close()
    server.close()


def closed_guest_port():
    attempt = socket.socket()
    attempt.settimeout(PATIENCE)
    try:
        attempt.connect((GUEST, CLOSED_GUEST_PORT))
    except ConnectionRefusedError:
        return
    finally:
        attempt.close()
    fail("a closed guest port accepted")


def unread_close():
    server = listener(UNREAD_PORT)
    connection, _ = server.accept()
    time.sleep(1)
    connection.close()
    server.close()


if __name__ == "__main__":
    transfer()
    closed_guest_port()
    unread_close()
