"""Fixtures of the package's tests: a development KMS server on loopback,
clients of it, and the paths of the programs the tests run.

The programs come from QVX and KMS_DEV_SERVER in the environment, or from
build/tools/ of the repository.
"""
import os
import re
import signal
import subprocess

import pytest

import quorvantix

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ACCESS_KEY_ID, SECRET = "AKIDPY", "python-test-secret"


def program(variable, name):
    path = os.environ.get(variable) or os.path.join(ROOT, "build", "tools", name)
    if not os.access(path, os.X_OK):
        pytest.fail("%s not found: build it or set %s" % (path, variable))
    return path


class DevServer:
    def __init__(self, workdir, *flags):
        creds = os.path.join(workdir, "server-credentials")
        with open(creds, "w") as f:
            f.write("%s %s\n" % (ACCESS_KEY_ID, SECRET))
        self.ca = os.path.join(workdir, "ca.pem")
        self.proc = subprocess.Popen(
            [program("KMS_DEV_SERVER", "kms-dev-server"), "--credentials", creds, "--key", "ring", "key",
             "--ca-out", self.ca, *flags], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        match = re.match(r"listening on (127\.0\.0\.1:\d+)", line)
        if not match:
            self.proc.kill()
            raise RuntimeError("kms-dev-server did not start: " + line)
        self.host = match.group(1)

    def client(self, secret=SECRET, key_name="key", host=None):
        return quorvantix.KmsClient("region", ACCESS_KEY_ID, secret, "ring", key_name,
                                    host=host or self.host, ca_file=self.ca)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


@pytest.fixture(scope="session")
def server(tmp_path_factory):
    s = DevServer(str(tmp_path_factory.mktemp("kms")))
    yield s
    s.stop()


@pytest.fixture(scope="session")
def kms(server):
    return server.client()


@pytest.fixture(scope="session")
def qvx(server):
    """Runs qvx against the development server; returns the completed process."""
    path = program("QVX", "qvx")
    env = dict(os.environ, QVX_ACCESS_KEY_ID=ACCESS_KEY_ID, QVX_SECRET_ACCESS_KEY=SECRET)

    def run(command, *args):
        kms_flags = ["--kms-host", server.host, "--kms-ca", server.ca, "--keyring", "ring", "--key-name", "key"]
        done = subprocess.run([path, command, *kms_flags, "-q", *args], capture_output=True, text=True, env=env,
                              timeout=120)
        assert done.returncode == 0, done.stderr
        return done
    return run
