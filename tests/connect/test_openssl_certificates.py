"""Certificates made with the openssl command line, as a user without a CA of their own
makes them: a coordinator's (clientAuth) and a participant's (serverAuth) work together
between two processes, and neither can stand in for the other."""
import shutil
import socket
import subprocess

import pytest

import tandril.connect as connect

from support import Child

MAKE_CERTIFICATES = r"""
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 365 \
    -subj "/CN=federation CA" -keyout ca.key -out ca.pem
printf 'basicConstraints = CA:FALSE\nextendedKeyUsage = clientAuth\n' > coordinator.ext
printf 'basicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\n' > participant.ext
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=coordinator" \
    -keyout coordinator.key -out coordinator.csr
openssl x509 -req -in coordinator.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 90 \
    -extfile coordinator.ext -out coordinator.pem
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=hostA" \
    -keyout hostA.key -out hostA.csr
openssl x509 -req -in hostA.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 90 \
    -extfile participant.ext -out hostA.pem
"""

# A participant on a free loopback port with the certificate files of the environment:
# it prints the port, then what became of the first connection.
PARTICIPANT = """
import socket, tandril.connect as c
listener = socket.create_server(("127.0.0.1", 0))
print(listener.getsockname()[1], flush=True)
sock, _ = listener.accept()
try:
    msg = c.ReceiverSide(sock=sock).recv()
    msg.reply(data=b"served " + msg.data)
    print("served", flush=True)
except c.AuthenticationError as e:
    print("refused:", e, flush=True)
"""


@pytest.fixture(scope="module")
def openssl_files(tmp_path_factory):
    if not shutil.which("openssl"):
        pytest.skip("the openssl command is not installed")
    folder = tmp_path_factory.mktemp("openssl")
    subprocess.run(["bash", "-e", "-c", MAKE_CERTIFICATES], cwd=folder, check=True,
                   capture_output=True, timeout=60)

    def files(name):
        return str(folder / "ca.pem"), str(folder / f"{name}.pem"), str(folder / f"{name}.key")
    return files


@pytest.mark.parametrize("coordinator, participant, refused_by", [
    ("coordinator", "hostA", None),
    ("hostA", "hostA", "participant"),
    ("coordinator", "coordinator", "coordinator"),
])
def test_openssl_certificates_in_their_roles(no_key, openssl_files, coordinator, participant, refused_by):
    ca, cert, key = openssl_files(participant)
    child = Child("-c", PARTICIPANT, env={"TANDRIL_CA_FILE": ca, "TANDRIL_CERT_FILE": cert,
                                          "TANDRIL_CERT_KEY_FILE": key})
    try:
        port = int(child.line())
        connect.set_certificates(*openssl_files(coordinator))
        with socket.create_connection(("127.0.0.1", port)) as sock:
            if refused_by is None:
                assert connect.SenderSide(sock=sock).send(b"hello").get() == b"served hello"
                child.expect("served")
                return
            with pytest.raises(connect.AuthenticationError) as info:
                connect.SenderSide(sock=sock).send(b"hello").get()
        said_there = child.line()
        if refused_by == "participant":
            assert said_there.startswith("refused: ") and (
                "the peer's certificate does not allow TLS client authentication (extended key usage "
                "clientAuth), which a coordinator's certificate needs") in said_there
            assert "the coordinator's certificate must allow TLS client authentication" in str(info.value)
        else:
            assert ("the peer's certificate does not allow TLS server authentication (extended key usage "
                    "serverAuth), which a participant's certificate needs") in str(info.value)
            assert said_there.startswith("refused: ") and (
                "a participant's certificate must allow TLS server authentication") in said_there
    finally:
        child.stop()
