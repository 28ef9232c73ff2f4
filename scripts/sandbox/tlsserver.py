"""TLS for the standard library's threaded servers.

The handshake runs in the connection's own thread, so a client that connects
and never speaks cannot hold up the accepting thread."""

import socket
import ssl
import sys

from . import out


def server_context(cert_file, key_file):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(str(cert_file), str(key_file))
    return ctx


class TlsServerMixin:
    ssl_context = None
    label = "server"

    def get_request(self):
        sock, addr = super().get_request()
        if self.ssl_context is not None:
            sock = self.ssl_context.wrap_socket(sock, server_side=True,
                                                do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        err = sys.exc_info()[1]
        if isinstance(err, (ConnectionError, ssl.SSLError, socket.timeout)):
            out.event(f"{self.label}: connection from {client_address[1]} dropped: {err}")
            return
        super().handle_error(request, client_address)


class TlsHandshakeMixin:
    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(self.timeout)
            self.request.do_handshake()
        super().setup()
