"""A small certificate authority for tests: CAs, certificates and keys as PEM files.

A certificate's `usage` is its extended key usage: "client" (TLS client authentication:
a coordinator's), "server" (TLS server authentication: a participant's), "both", or "none"
(no extended key usage at all)."""
import datetime
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

USAGES = {
    "client": [ExtendedKeyUsageOID.CLIENT_AUTH],
    "server": [ExtendedKeyUsageOID.SERVER_AUTH],
    "both": [ExtendedKeyUsageOID.CLIENT_AUTH, ExtendedKeyUsageOID.SERVER_AUTH],
    "none": None,
}


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _write_key(key, path, password=None):
    encryption = (serialization.BestAvailableEncryption(password) if password
                  else serialization.NoEncryption())
    with open(path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  encryption))
    os.chmod(path, 0o600)


def _write_cert(cert, path):
    with open(path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))


class Authority:
    """A CA in `folder`: ca.pem, and issue() makes <name>.pem and <name>.key signed by it."""

    def __init__(self, folder, name="test CA"):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc)
        self.cert = (x509.CertificateBuilder()
                     .subject_name(_name(name)).issuer_name(_name(name))
                     .public_key(self.key.public_key())
                     .serial_number(x509.random_serial_number())
                     .not_valid_before(now - datetime.timedelta(days=1))
                     .not_valid_after(now + datetime.timedelta(days=30))
                     .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                     .sign(self.key, hashes.SHA256()))
        self.ca_file = os.path.join(folder, "ca.pem")
        _write_cert(self.cert, self.ca_file)

    def issue(self, name, valid_days=(-1, 30), password=None, usage="both", dns_names=(), file_name=None):
        """(certificate file, key file) for subject common name `name`, valid from/to these
        days from now, with the extended key `usage` and these DNS subject alternative names;
        the files are named after `file_name` (default: `name`)."""
        key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc)
        builder = (x509.CertificateBuilder()
                   .subject_name(_name(name)).issuer_name(self.cert.subject)
                   .public_key(key.public_key())
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(now + datetime.timedelta(days=valid_days[0]))
                   .not_valid_after(now + datetime.timedelta(days=valid_days[1]))
                   .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True))
        if USAGES[usage]:
            builder = builder.add_extension(x509.ExtendedKeyUsage(USAGES[usage]), critical=False)
        if dns_names:
            builder = builder.add_extension(
                x509.SubjectAlternativeName([x509.DNSName(n) for n in dns_names]), critical=False)
        cert = builder.sign(self.key, hashes.SHA256())
        name = file_name or name
        cert_file = os.path.join(self.folder, name + ".pem")
        key_file = os.path.join(self.folder, name + ".key")
        _write_cert(cert, cert_file)
        _write_key(key, key_file, password)
        return cert_file, key_file

    def files(self, name, **kwargs):
        """(CA file, certificate file, key file): the arguments of set_certificates()."""
        return (self.ca_file,) + self.issue(name, **kwargs)

    def environment(self, name, **kwargs):
        """The environment variables that give a process these files."""
        ca, cert, key = self.files(name, **kwargs)
        return {"TANDRIL_CA_FILE": ca, "TANDRIL_CERT_FILE": cert, "TANDRIL_CERT_KEY_FILE": key}
