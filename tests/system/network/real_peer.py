# real_peer.py ping [SIZE...]|udp: the build machine's side of the real-peer tests, run beside the
# guest in the run's own network namespace. It talks only to the guest on the tap device, and every
# wait is bounded; it says what went wrong and exits 1.
#   ping: once the guest has asked for our address, pings it with each size of payload (those
#         below unless given), checks our neighbour entry for it, and tells it that we are done.
#   udp:  echoes the guest's datagrams until it says "bye", then sends datagrams of our own to the
#         guest's echo port and checks what comes back, and that a closed port of the guest's
#         refuses a datagram.
#   options: pings the guest with record-route and each kind of timestamp option, checks that the
#         guest's replies carry the guest's entries, and tells it that we are done.
import re
import socket
import subprocess
import sys
import time

TAP = "orvek0"
OURS = "10.9.0.1"
GUEST = "10.9.0.2"
GUEST_MAC = "02:4f:52:00:00:01"
DONE_PORT = 7009  # the guest waits here for the end of the ping run
ECHO_PORT = 7000  # ours, which the guest sends to
GUEST_ECHO_PORT = 7002  # the guest's, which we send to
OUR_CLIENT_PORT = 7001
GUEST_CLOSED_PORT = 7003
SIZES = (1472, 4000, 2999)  # a full 1500-byte frame; three fragments; the same, of odd length
ROUNDS = 3
PATIENCE = 40  # seconds for the guest to come up
TRIES = 20


def fail(text):
    print(f"real_peer.py: {text}", file=sys.stderr)
    sys.exit(1)


def pattern(size, seed):
    return bytes((i * 7 + seed) & 0xFF for i in range(size))


def neighbour():
    return subprocess.run(["ip", "neighbour", "show", GUEST, "dev", TAP],
                          capture_output=True, text=True, check=True).stdout


def wait_for_guest_address():
    deadline = time.monotonic() + PATIENCE
    while GUEST_MAC not in neighbour():
        if time.monotonic() > deadline:
            fail(f"the guest never made itself known: {neighbour()!r}")
        time.sleep(0.05)


def ping(size, count, deadline):
    return subprocess.run(["ping", "-n", "-c", str(count), "-i", "0.2", "-w", str(deadline),
                           "-s", str(size), GUEST], capture_output=True, text=True)


def wait_for_first_answer():
    wait_for_guest_address()
    # The first frames may still be lost while the tap's carrier comes up.
    for _ in range(TRIES):
        if ping(56, 1, 1).returncode == 0:
            return
    fail("the guest never answered a ping")


def ping_run(sizes):
    wait_for_first_answer()
    for size in sizes:
        done = ping(size, ROUNDS, 10)
        summary = re.search(r"(\d+) packets transmitted, (\d+) received", done.stdout)
        if done.returncode or not summary or summary.group(2) != str(ROUNDS) or \
                "DUP" in done.stdout or "wrong data" in done.stdout:
            fail(f"ping -s {size}: {done.stdout}{done.stderr}")
        entry = neighbour()
        if GUEST_MAC not in entry or re.search(r"FAILED|INCOMPLETE", entry):
            fail(f"no neighbour entry for the guest: {entry!r}")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as done:
        done.bind((OURS, 0))
        done.sendto(b"done", (GUEST, DONE_PORT))


def serve_echoes():
    """Answers each datagram to our echo port with its own bytes, until "bye"."""
    seen = set()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as server:
        server.bind((OURS, ECHO_PORT))
        deadline = time.monotonic() + PATIENCE
        while True:
            server.settimeout(max(deadline - time.monotonic(), 0.01))
            try:
                data, sender = server.recvfrom(65536)
            except socket.timeout:
                fail(f"the guest stopped sending; sizes seen: {sorted(seen)}")
            if sender[0] != GUEST:
                fail(f"a datagram from {sender}")
            server.sendto(data, sender)
            seen.add(len(data))
            if data == b"bye":
                break
            if len(data) in SIZES and data != pattern(len(data), 1):
                fail(f"the guest's {len(data)} bytes arrived changed")
    if not set(SIZES) <= seen:
        fail(f"the guest sent only sizes {sorted(seen)}")


def exchange(client, data, tries):
    """Sends data to the guest's echo port until it comes back, skipping stale echoes."""
    for _ in range(tries):
        client.sendto(data, (GUEST, GUEST_ECHO_PORT))
        deadline = time.monotonic() + 0.5
        while time.monotonic() < deadline:
            client.settimeout(max(deadline - time.monotonic(), 0.01))
            try:
                answer, sender = client.recvfrom(65536)
            except socket.timeout:
                break
            if sender != (GUEST, GUEST_ECHO_PORT):
                fail(f"an answer from {sender}")
            if answer == data:
                return
    fail(f"the guest did not echo {len(data)} bytes")


def refuse():
    """A closed port of the guest's refuses a datagram. The guest limits its errors toward each
    destination, and allows none on a route made in the first second after it booted: ask again."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as refused:
        refused.bind((OURS, 0))
        refused.connect((GUEST, GUEST_CLOSED_PORT))
        refused.settimeout(0.3)
        for _ in range(TRIES):
            try:  # a late refusal is given to the next call
                refused.send(b"x")
                refused.recv(16)
                fail("a closed port of the guest's answered")
            except ConnectionRefusedError:
                return
            except socket.timeout:
                pass
    fail("a closed port of the guest's never refused")


def udp_run():
    serve_echoes()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
        client.bind((OURS, OUR_CLIENT_PORT))
        exchange(client, b"hello", TRIES)
        for size in SIZES:
            exchange(client, pattern(size, 2), 1)
        refuse()
        exchange(client, b"bye", 1)


def options_ping(option):
    done = subprocess.run(["ping", "-n", "-c", str(ROUNDS), "-i", "0.2", "-w", "10"] + option +
                          [GUEST], capture_output=True, text=True)
    summary = re.search(r"(\d+) packets transmitted, (\d+) received", done.stdout)
    if done.returncode or not summary or summary.group(2) != str(ROUNDS):
        fail(f"ping {' '.join(option)}: {done.stdout}{done.stderr}")
    return done.stdout


def entries_of(output, label):
    """The entries of the first reply's option: each line after the label up to an empty one."""
    lines = output.split("\n")
    for at, line in enumerate(lines):
        if line.startswith(label):
            entries = [line[len(label):].strip()]
            for following in lines[at + 1:]:
                if not following.strip():
                    break
                entries.append(following.strip())
            return entries
    fail(f"no {label!r} in: {output}")


def options_run():
    """Each option comes back with a slot filled by the guest on the way in and one on the way
    out, between ours: a route of ours, the guest's twice and ours, and four times."""
    wait_for_first_answer()
    route = entries_of(options_ping(["-R"]), "RR:")
    if route != [OURS, GUEST, GUEST, OURS]:
        fail(f"recorded route {route}")
    times = entries_of(options_ping(["-T", "tsonly"]), "TS:")
    if len(times) != 4 or not all(re.fullmatch(r"-?\d+( absolute)?", t) for t in times):
        fail(f"timestamps only: {times}")
    stamped = [t.split()[0] for t in entries_of(options_ping(["-T", "tsandaddr"]), "TS:")]
    if stamped != [OURS, GUEST, GUEST, OURS]:
        fail(f"timestamps with addresses: {stamped}")
    # Only the slots that name the guest are the guest's to fill.
    named = [t.split()[0] for t in entries_of(
        options_ping(["-T", "tsprespec", GUEST, OURS, GUEST]), "TS:")]
    if named != [GUEST, OURS]:
        fail(f"prespecified timestamps: {named}")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as done:
        done.bind((OURS, 0))
        done.sendto(b"done", (GUEST, DONE_PORT))


RUNS = {"udp": udp_run, "options": options_run}
if len(sys.argv) >= 2 and sys.argv[1] == "ping":
    ping_run([int(size) for size in sys.argv[2:]] or SIZES)
elif len(sys.argv) == 2 and sys.argv[1] in RUNS:
    RUNS[sys.argv[1]]()
else:
    fail("usage: real_peer.py ping [SIZE...]|udp|options")
