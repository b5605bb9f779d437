"""Datagrams the kernel dropped at a process's UDP sockets, as Linux counts them.

/proc/net/udp and /proc/net/udp6 list every UDP socket of the network namespace, one a line;
the last column, "drops", counts the datagrams the kernel threw away at that socket, mostly
those that arrived while its receive buffer was full. A socket is this process's when
/proc/PID/fd holds a link to "socket:[INODE]" with the line's inode, so another process's
socket on the same address is never counted.

Standalone on purpose (no imports from the package): the benchmark loads this file to read the
drops of an engine running in another process.
"""

from __future__ import annotations

import ipaddress
import os
import sys
from collections.abc import Collection, Iterable, Mapping
from dataclasses import dataclass

TABLES = ("/proc/net/udp", "/proc/net/udp6")

IPAddress = ipaddress.IPv4Address | ipaddress.IPv6Address


@dataclass(frozen=True)
class UdpSocket:
    """One line of a /proc/net/udp table."""

    address: IPAddress
    port: int
    inode: int
    drops: int


def decode_address(text: str) -> tuple[IPAddress, int]:
    """The local or remote address of a table line: "0100007F:1F90" is 127.0.0.1 port 8080.

    The kernel prints the address as 32-bit words, each in the host's byte order (so on a
    little-endian host 127.0.0.1 reads 0100007F, and ::1 reads 00000000 00000000 00000000
    01000000), and the port as plain hexadecimal."""
    host, _, port = text.partition(":")
    raw = bytes.fromhex(host)
    if len(raw) not in (4, 16):
        raise ValueError(f"not an address of /proc/net/udp: {text!r}")
    if sys.byteorder == "little":
        raw = b"".join(raw[i : i + 4][::-1] for i in range(0, len(raw), 4))
    return ipaddress.ip_address(raw), int(port, 16)


def parse_table(text: str, ports: Collection[int] | None = None) -> list[UdpSocket]:
    """The sockets of one table's text (the first line is the header), those bound at one of
    `ports` when it is given: a process with thousands of exchanges open has as many lines.

    Columns: sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid
    timeout inode ref pointer drops."""
    sockets = []
    for line in text.splitlines()[1:]:
        fields = line.split()
        if len(fields) < 13:
            continue
        if ports is not None and int(fields[1].rpartition(":")[2], 16) not in ports:
            continue
        address, port = decode_address(fields[1])
        sockets.append(UdpSocket(address, port, int(fields[9]), int(fields[-1])))
    return sockets


def read_tables(
    tables: Iterable[str] = TABLES, ports: Collection[int] | None = None
) -> list[UdpSocket] | None:
    """Every UDP socket the tables list; None when none of them can be read (not Linux)."""
    sockets: list[UdpSocket] = []
    found = False
    for path in tables:
        try:
            with open(path, encoding="ascii") as f:
                text = f.read()
        except OSError:
            continue  # udp6 is missing where IPv6 is off
        found = True
        sockets += parse_table(text, ports)
    return sockets if found else None


def socket_inodes(pid: int | str = "self") -> set[int]:
    """The inodes of the sockets process `pid` holds open. OSError when /proc cannot tell."""
    inodes = set()
    folder = f"/proc/{pid}/fd"
    for entry in os.listdir(folder):
        try:
            target = os.readlink(os.path.join(folder, entry))
        except OSError:
            continue  # closed meanwhile
        if target.startswith("socket:[") and target.endswith("]"):
            inodes.add(int(target[8:-1]))
    return inodes


def _key(host: str, port: int) -> tuple[IPAddress, int]:
    return ipaddress.ip_address(host.partition("%")[0]), port


def drops_at(
    addresses: Mapping[str, tuple[str, int]],
    pid: int | str = "self",
    tables: Iterable[str] = TABLES,
) -> dict[str, int] | None:
    """For each name of `addresses`, the datagrams the kernel dropped at the UDP sockets of
    process `pid` bound at that (host, port), summed; 0 for a name with no such socket. None
    where the system keeps no such count (not Linux, or /proc cannot be read)."""
    if not sys.platform.startswith("linux"):
        return None
    if not addresses:
        return {}
    try:
        inodes = socket_inodes(pid)
    except OSError:
        return None
    names = {_key(host, port): name for name, (host, port) in addresses.items()}
    sockets = read_tables(tables, {port for _, port in names})
    if sockets is None:
        return None
    drops = dict.fromkeys(addresses, 0)
    for each in sockets:
        if each.inode in inodes:
            name = names.get((each.address, each.port))
            if name is not None:
                drops[name] += each.drops
    return drops
