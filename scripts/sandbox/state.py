"""The sandbox's state folder: lock, access token, certificates, counters."""

import fcntl
import os
import secrets
import subprocess
import tempfile
import threading
from pathlib import Path


class StateError(Exception):
    """The state folder cannot be used (already in use, unwritable, openssl failed)."""


def default_state_dir():
    """$XDG_STATE_HOME/orvane-sandbox, ~/.local/state/orvane-sandbox, or ./sandbox-state."""
    xdg = os.environ.get("XDG_STATE_HOME")
    if xdg and os.path.isabs(xdg):
        return Path(xdg) / "orvane-sandbox"
    home = os.environ.get("HOME")
    if home:
        return Path(home) / ".local" / "state" / "orvane-sandbox"
    return Path("sandbox-state").resolve()


def write_private(path, data):
    """Writes a file readable by its owner only, replacing it atomically."""
    path = Path(path)
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=".tmp-")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode("utf-8"))
        os.chmod(tmp, 0o600)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise


class StateDir:
    def __init__(self, path):
        self.path = Path(path).resolve()
        self._lock_file = None
        self._id_lock = threading.Lock()

    @property
    def tls_dir(self):
        return self.path / "tls"

    @property
    def ca_cert(self):
        return self.tls_dir / "ca.pem"

    @property
    def server_cert(self):
        return self.tls_dir / "server.pem"

    @property
    def server_key(self):
        return self.tls_dir / "server.key"

    @property
    def token_file(self):
        return self.path / "token"

    @property
    def control_socket(self):
        return self.path / "control.sock"

    @property
    def info_file(self):
        return self.path / "sandbox.json"

    @property
    def runs_dir(self):
        return self.path / "runs"

    @property
    def results_dir(self):
        return self.path / "results"

    def create(self):
        self.path.mkdir(parents=True, exist_ok=True, mode=0o700)
        for sub in (self.tls_dir, self.runs_dir, self.results_dir):
            sub.mkdir(exist_ok=True, mode=0o700)

    def lock(self):
        """Holds the folder for this process; a second sandbox on it is refused."""
        f = open(self.path / "lock", "a")
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            f.close()
            raise StateError(f"another sandbox is running with the state folder {self.path}")
        self._lock_file = f

    def unlock(self):
        if self._lock_file is not None:
            self._lock_file.close()
            self._lock_file = None

    def access_token(self, token_file=None):
        """The token from `token_file`, else the folder's own, made at first start."""
        if token_file is not None:
            token = Path(token_file).read_text(encoding="utf-8").strip()
            if not token:
                raise StateError(f"the token file {token_file} is empty")
            return token
        try:
            token = self.token_file.read_text(encoding="utf-8").strip()
            if token:
                return token
        except FileNotFoundError:
            pass
        token = secrets.token_hex(16)
        write_private(self.token_file, token + "\n")
        return token

    def next_instance_id(self):
        """A fresh instance ID, unique across restarts on this folder."""
        counter = self.path / "next-instance-id"
        with self._id_lock:
            try:
                value = int(counter.read_text(encoding="ascii").strip())
            except (FileNotFoundError, ValueError):
                value = 1001
            write_private(counter, f"{value + 1}\n")
            return value

    def ensure_certificates(self):
        """Makes the CA and the server certificate unless usable ones exist."""
        if self._certificates_usable():
            return False
        make_certificates(self.tls_dir)
        return True

    def _certificates_usable(self):
        files = (self.ca_cert, self.server_cert, self.server_key)
        if not all(f.is_file() for f in files):
            return False
        for cert in (self.ca_cert, self.server_cert):
            if _openssl("x509", "-checkend", "86400", "-noout", "-in", str(cert), check=False) != 0:
                return False
        return _openssl("verify", "-CAfile", str(self.ca_cert), str(self.server_cert), check=False) == 0


def _openssl(*args, check=True):
    try:
        proc = subprocess.run(["openssl", *args], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
    except FileNotFoundError:
        raise StateError("the openssl command is not installed")
    if check and proc.returncode != 0:
        raise StateError(f"openssl {args[0]} failed: {proc.stderr.strip()}")
    return proc.returncode


def make_certificates(tls_dir):
    """A CA and a server certificate for localhost and 127.0.0.1, signed by it."""
    tls_dir = Path(tls_dir)
    with tempfile.TemporaryDirectory(dir=tls_dir, prefix=".new-") as tmp:
        t = Path(tmp)
        (t / "server.ext").write_text(
            "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
            "basicConstraints=critical,CA:FALSE\n"
            "keyUsage=critical,digitalSignature,keyEncipherment\n"
            "extendedKeyUsage=serverAuth\n", encoding="ascii")
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650",
                 "-subj", "/CN=Orvane sandbox CA",
                 "-keyout", str(t / "ca.key"), "-out", str(t / "ca.pem"),
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        _openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                 "-keyout", str(t / "server.key"), "-out", str(t / "server.csr"))
        _openssl("x509", "-req", "-in", str(t / "server.csr"),
                 "-CA", str(t / "ca.pem"), "-CAkey", str(t / "ca.key"),
                 "-set_serial", str(secrets.randbits(63)), "-days", "825",
                 "-extfile", str(t / "server.ext"), "-out", str(t / "server.pem"))
        for name in ("ca.key", "server.key", "ca.pem", "server.pem"):
            os.chmod(t / name, 0o600 if name.endswith(".key") else 0o644)
            os.replace(t / name, tls_dir / name)
