#!/usr/bin/env python3
"""Writes enrol_payload.h, the data of the Secure Boot row's key enrolment
application (enrol_app.cc): a new key, written as PK and KEK, and the boot
image's Authenticode digest in db, each as a signed (time-based
authenticated) variable write.  Run by the build.

Usage: make_enrol_payload.py --image IMAGE -o enrol_payload.h"""

import argparse
import hashlib
import os
import struct
import subprocess
import sys
import tempfile
import uuid

EFI_GLOBAL_VARIABLE = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"
IMAGE_SECURITY_DATABASE_GUID = "D719B2CB-3D3A-4596-A3BC-DAD00E67656F"
CERT_X509_GUID = "A5C059A1-94E4-4AA7-87B5-AB155C2BF072"
CERT_SHA256_GUID = "C1C41626-504C-4092-ACA9-41F936934328"
CERT_TYPE_PKCS7_GUID = "4AAFD29D-68DF-49EE-8AA9-347D375665A7"
KEY_OWNER = "6F7B0E4A-9D7E-4F5E-9B3C-2A1D5E8C7B61"  # any GUID
KEY_ATTRIBUTES = 0x27  # non-volatile, boot and runtime access, time-based authenticated


def guid_bytes(text):
    return uuid.UUID(text).bytes_le


def authenticode_sha256(pe):
    """The PE image's Authenticode digest: headers without the checksum and
    the certificate-table entry, sections in file order, then what follows
    them."""
    header = struct.unpack_from("<I", pe, 0x3c)[0]
    optional = header + 24
    if struct.unpack_from("<H", pe, optional)[0] != 0x10b:
        raise ValueError("not a PE32 image")
    sections, optional_size = struct.unpack_from("<H", pe, header + 6)[0], \
        struct.unpack_from("<H", pe, header + 20)[0]
    headers_size = struct.unpack_from("<I", pe, optional + 60)[0]
    checksum, cert_entry = optional + 64, optional + 128
    cert_size = struct.unpack_from("<I", pe, cert_entry + 4)[0]
    digest = hashlib.sha256(pe[:checksum] + pe[checksum + 4:cert_entry] +
                            pe[cert_entry + 8:headers_size])
    table = optional + optional_size
    raw = sorted(struct.unpack_from("<II", pe, table + 40 * i + 16)[::-1]
                 for i in range(sections))
    hashed = headers_size
    for offset, size in raw:
        digest.update(pe[offset:offset + size])
        hashed += size
    digest.update(pe[hashed:len(pe) - cert_size])
    return digest.digest()


def signature_list(kind, entries):
    """An EFI_SIGNATURE_LIST of equal-sized entries, each with KEY_OWNER."""
    body = b"".join(guid_bytes(KEY_OWNER) + entry for entry in entries)
    return guid_bytes(kind) + struct.pack("<III", 28 + len(body), 0, 16 + len(entries[0])) + body


def authenticated(name, vendor, data, key, cert):
    """An EFI_VARIABLE_AUTHENTICATION_2 write of data, signed with key."""
    stamp = struct.pack("<HBBBBBBIhBB", 2026, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0)
    signed = name.encode("utf-16-le") + guid_bytes(vendor) + struct.pack("<I", KEY_ATTRIBUTES) + \
        stamp + data
    der = subprocess.run(["openssl", "smime", "-sign", "-binary", "-noattr", "-md", "sha256",
                          "-signer", cert, "-inkey", key, "-outform", "DER"], input=signed,
                         check=True, capture_output=True).stdout
    # The firmware takes the bare SignedData: drop the ContentInfo around it
    # (30 82 LL LL, the signedData OID 06 09 ..., A0 82 LL LL).
    if der[0:2] != b"\x30\x82" or der[4:6] != b"\x06\x09" or der[15:17] != b"\xa0\x82":
        raise ValueError("unexpected PKCS#7 layout from openssl")
    signature = der[19:]
    certificate = struct.pack("<IHH", 24 + len(signature), 0x0200, 0x0EF1) + \
        guid_bytes(CERT_TYPE_PKCS7_GUID) + signature
    return stamp + certificate + data


def write_payload(image, header, tmp):
    """The enrolment application's data: one new key as PK and KEK, the
    image's Authenticode digest in db, all written signed with that key."""
    key, cert = os.path.join(tmp, "key.pem"), os.path.join(tmp, "cert.pem")
    subprocess.run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes",
                    "-days", "3650", "-subj", "/CN=quelm test key", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    der = subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER"], check=True,
                         capture_output=True).stdout
    with open(image, "rb") as f:
        digest = authenticode_sha256(f.read())
    payload = {
        "kDb": authenticated("db", IMAGE_SECURITY_DATABASE_GUID,
                             signature_list(CERT_SHA256_GUID, [digest]), key, cert),
        "kKek": authenticated("KEK", EFI_GLOBAL_VARIABLE, signature_list(CERT_X509_GUID, [der]),
                              key, cert),
        "kPk": authenticated("PK", EFI_GLOBAL_VARIABLE, signature_list(CERT_X509_GUID, [der]),
                             key, cert),
    }
    with open(header, "w") as f:
        f.write("#pragma once\n#include <stdint.h>\n")
        for name, data in payload.items():
            f.write(f"constexpr uint8_t {name}[] = {{{','.join(map(str, data))}}};\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--image", required=True)
    parser.add_argument("-o", dest="header", required=True)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        write_payload(args.image, args.header, tmp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
