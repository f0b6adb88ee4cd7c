"""A scripted HTTP server for media downloads (Discord attachments and the like)."""

from __future__ import annotations

import asyncio
import gzip as gzip_module
from dataclasses import dataclass
from typing import Optional, Union

from aiohttp import web

from . import (
    DEFAULT_TIMEOUT,
    BackgroundLoop,
    EventLog,
    FakeServer,
    RecordedRequest,
    find_secret,
    record_request,
    request_parts,
)


@dataclass
class _Route:
    body: bytes
    status: int
    headers: dict
    content_type: Optional[str]
    gzip: Union[bool, str]
    redirect_to: Optional[str]
    stall_after: Optional[int]
    delay: Optional[float]
    chunk_delay: Optional[float]
    chunk_size: int
    chunked: bool


class FakeMedia(FakeServer):
    """Serves routes added with add(); anything else is a 404 page.  Records every request."""

    def __init__(self, loop: BackgroundLoop, ssl_context=None) -> None:
        super().__init__(loop, ssl_context)
        self.requests = EventLog("media requests")
        self._routes: dict[str, _Route] = {}

    def add(
        self,
        path: str,
        body: Union[bytes, str] = b"",
        status: int = 200,
        headers: Optional[dict] = None,
        content_type: Optional[str] = None,
        gzip: Union[bool, str] = False,
        redirect_to: Optional[str] = None,
        stall_after: Optional[int] = None,
        delay: Optional[float] = None,
        chunk_delay: Optional[float] = None,
        chunk_size: int = 1024,
        chunked: bool = False,
    ) -> str:
        """Adds a route and returns its URL.

        The answer has no Content-Type unless `content_type` or `headers` give one.
        gzip True compresses when the request accepts gzip, "always" whatever it asks.
        redirect_to (a path or URL) answers with a redirect (302 unless status is 3xx).
        stall_after sends the headers and that many body bytes, then hangs; delay waits
        before the headers; chunk_delay pauses between chunks of chunk_size bytes.
        chunked leaves out Content-Length (chunked transfer encoding).
        `path` may carry a query, which is then ignored for matching.
        """
        data = body.encode() if isinstance(body, str) else body
        route = _Route(data, status, dict(headers or {}), content_type, gzip, redirect_to,
                       stall_after, delay, chunk_delay, chunk_size, chunked)
        self._loop.call(self._routes.__setitem__, path.split("?", 1)[0], route)
        return self.url + path

    def wait_for_request(
        self, path: Optional[str] = None, timeout: float = DEFAULT_TIMEOUT, where=None, index: int = 0
    ) -> RecordedRequest:
        return self.requests.wait_one(_on_path(path, where), timeout, index)

    def requests_for(self, path: Optional[str] = None) -> list[RecordedRequest]:
        return self.requests.items(_on_path(path, None))

    def received(self, include_credentials: bool = True):
        for req in self.requests.items():
            yield from request_parts("media", req)

    def leaks(self, secret: str, include_credentials: bool = True) -> list[str]:
        return find_secret(self.received(), secret)

    def _setup(self, app: web.Application) -> None:
        app.router.add_route("*", "/{tail:.*}", self._handle)

    async def _handle(self, request: web.Request) -> web.StreamResponse:
        recorded = await record_request(request)
        recorded.extra["raw_path"] = request.raw_path
        self.requests.append(recorded)
        route = self._routes.get(request.raw_path.split("?", 1)[0]) or self._routes.get(request.path)
        try:
            if route is None:
                recorded.status = 404
                return web.Response(status=404, text="404 page not found\n")
            recorded.status = route.status
            return await self._serve(request, route)
        finally:
            self.requests.changed()

    async def _serve(self, request: web.Request, route: _Route) -> web.StreamResponse:
        if route.delay:
            await asyncio.sleep(route.delay)
        response = web.StreamResponse(status=route.status, headers=route.headers)
        if route.redirect_to is not None:
            if not 300 <= route.status < 400:
                response.set_status(302)
            response.headers["Location"] = route.redirect_to
        body = route.body
        accepts_gzip = "gzip" in request.headers.get("Accept-Encoding", "").lower()
        if route.gzip == "always" or (route.gzip and accepts_gzip):
            body = gzip_module.compress(body)
            response.headers["Content-Encoding"] = "gzip"
        if route.content_type is not None:
            response.headers["Content-Type"] = route.content_type
        elif not any(k.lower() == "content-type" for k in route.headers):
            response["omit_content_type"] = True
        if route.chunked:
            response.enable_chunked_encoding()
        else:
            response.content_length = len(body)
        await response.prepare(request)
        if route.stall_after is not None:
            await response.write(body[: route.stall_after])
            await self._stall_until_stopped()
        if route.chunk_delay:
            for start in range(0, len(body), route.chunk_size):
                await response.write(body[start : start + route.chunk_size])
                await asyncio.sleep(route.chunk_delay)
        else:
            await response.write(body)
        await response.write_eof()
        return response


def _on_path(path, where):
    def matches(r):
        on_path = path is None or path in (r.path, r.extra.get("raw_path", "").split("?")[0])
        return on_path and (where is None or where(r))

    return matches
