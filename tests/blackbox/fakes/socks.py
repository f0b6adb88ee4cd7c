"""A SOCKS5 proxy (RFC 1928, user name and password by RFC 1929) on 127.0.0.1."""

from __future__ import annotations

import asyncio
import ipaddress
import struct
from dataclasses import dataclass
from typing import Optional

from . import BackgroundLoop, EventLog

# Reply codes of RFC 1928, section 6.
SUCCEEDED = 0
NOT_ALLOWED = 2
HOST_UNREACHABLE = 4
CONNECTION_REFUSED = 5

_NO_AUTH, _USER_PASSWORD, _NO_ACCEPTABLE = 0, 2, 0xFF


@dataclass
class SocksRequest:
    """One client's conversation with the proxy."""

    methods: list  # authentication methods the greeting offered
    user: Optional[str] = None  # RFC 1929 credentials, when sent
    password: Optional[str] = None
    address_type: Optional[str] = None  # "ipv4", "domain" or "ipv6"
    host: Optional[str] = None
    port: Optional[int] = None
    reply: Optional[int] = None  # the CONNECT reply code sent

    def __repr__(self) -> str:
        return (f"<socks methods={self.methods} user={self.user!r} {self.address_type} "
                f"{self.host}:{self.port} reply={self.reply}>")


class LoopbackStreamServer:
    """An asyncio stream server on 127.0.0.1 (port 0) whose open connections end with it;
    subclasses answer each connection in _handle, registering its writer in _writers."""

    def __init__(self, loop: BackgroundLoop) -> None:
        self._loop = loop
        self._writers: set = set()
        self._server = None
        self.port = 0

    def start(self) -> None:
        async def go():
            self._server = await asyncio.start_server(self._handle, "127.0.0.1", 0)
            return self._server.sockets[0].getsockname()[1]

        self.port = self._loop.run(go())

    def stop(self) -> None:
        async def go():
            self._server.close()
            for writer in list(self._writers):
                writer.close()
            await self._server.wait_closed()

        self._loop.run(go())

    async def _handle(self, reader, writer) -> None:
        raise NotImplementedError


class FakeSocks5(LoopbackStreamServer):
    """Tunnels to 127.0.0.1 only; the name "localhost" is the one name it resolves.

    With `credentials` (user, password) it insists on RFC 1929 and refuses other pairs;
    refuse(code) answers every CONNECT with that reply code.  `requests` records each
    conversation (SocksRequest), also those that failed.
    """

    def __init__(self, loop: BackgroundLoop, credentials: Optional[tuple[str, str]] = None) -> None:
        super().__init__(loop)
        self.credentials = credentials
        self.requests = EventLog("SOCKS5 requests")
        self._refuse: Optional[int] = None

    def url(self, scheme: str = "socks5", with_credentials: bool = True) -> str:
        auth = ""
        if self.credentials and with_credentials:
            auth = f"{self.credentials[0]}:{self.credentials[1]}@"
        return f"{scheme}://{auth}127.0.0.1:{self.port}"

    def refuse(self, code: Optional[int] = CONNECTION_REFUSED) -> None:
        """Answers CONNECT with `code` (None: tunnel again)."""
        self._loop.call(setattr, self, "_refuse", code)

    async def _handle(self, reader, writer) -> None:
        self._writers.add(writer)
        upstream = None
        try:
            version, count = await reader.readexactly(2)
            if version != 5:
                return
            record = SocksRequest(methods=list(await reader.readexactly(count)))
            self.requests.append(record)
            if not await self._authenticate(reader, writer, record):
                return
            version, command, _, atyp = await reader.readexactly(4)
            if atyp == 1:
                record.address_type, record.host = "ipv4", str(ipaddress.IPv4Address(await reader.readexactly(4)))
            elif atyp == 4:
                record.address_type, record.host = "ipv6", str(ipaddress.IPv6Address(await reader.readexactly(16)))
            elif atyp == 3:
                (length,) = await reader.readexactly(1)
                record.address_type, record.host = "domain", (await reader.readexactly(length)).decode("latin-1")
            else:
                return await self._reply(writer, record, 8)
            (record.port,) = struct.unpack("!H", await reader.readexactly(2))
            self.requests.changed()
            if command != 1:
                return await self._reply(writer, record, 7)
            if self._refuse is not None:
                return await self._reply(writer, record, self._refuse)
            target = {"localhost": "127.0.0.1"}.get(record.host, record.host)
            if target != "127.0.0.1":  # loopback only, by the harness's rule
                return await self._reply(writer, record, HOST_UNREACHABLE)
            try:
                up_reader, upstream = await asyncio.open_connection(target, record.port)
            except OSError:
                return await self._reply(writer, record, CONNECTION_REFUSED)
            self._writers.add(upstream)
            await self._reply(writer, record, SUCCEEDED)
            await asyncio.gather(pipe(reader, upstream), pipe(up_reader, writer))
        except (OSError, ValueError, asyncio.IncompleteReadError):
            pass
        finally:
            for w in (writer, upstream):
                if w is not None:
                    self._writers.discard(w)
                    w.close()

    async def _authenticate(self, reader, writer, record: SocksRequest) -> bool:
        wanted = _USER_PASSWORD if self.credentials else _NO_AUTH
        if wanted not in record.methods:
            writer.write(bytes([5, _NO_ACCEPTABLE]))
            await writer.drain()
            return False
        writer.write(bytes([5, wanted]))
        await writer.drain()
        if wanted == _NO_AUTH:
            return True
        _, ulen = await reader.readexactly(2)
        record.user = (await reader.readexactly(ulen)).decode("utf-8", "replace")
        (plen,) = await reader.readexactly(1)
        record.password = (await reader.readexactly(plen)).decode("utf-8", "replace")
        self.requests.changed()
        ok = (record.user, record.password) == tuple(self.credentials)
        writer.write(bytes([1, 0 if ok else 1]))
        await writer.drain()
        return ok

    async def _reply(self, writer, record: SocksRequest, code: int) -> None:
        record.reply = code
        self.requests.changed()
        # The bound address is the proxy's own; clients ignore it for CONNECT.
        writer.write(bytes([5, code, 0, 1, 127, 0, 0, 1]) + struct.pack("!H", self.port))
        await writer.drain()


async def pipe(source, sink) -> None:
    """Copies source to sink until source ends, then closes sink."""
    try:
        while data := await source.read(65536):
            sink.write(data)
            await sink.drain()
    except OSError:
        pass
    finally:
        sink.close()
