#!/usr/bin/env python3
"""vd_auth_replay: recomputes a recorded Authenticate exchange from its bytes.

Given the two directions of a Vuridodid connection as recorded on the wire
(from its first transaction on) and the password, it parses the parcels
(checking both CRCs with zlib), finds the Authenticate transaction, and
recomputes what each side must have sent: for the challenge methods the
sealed nonces on channels 2 and 3 and the hashed password on channel 4, for
System the password block on channel 3; then the link key, with which the
rest of each direction must decipher (openssl enc -nopad -iv 0) into well
formed parcels of the next transaction. Hashes come from hashlib, ciphers
from the openssl command, so nothing here shares code with the system.

usage: vd_auth_replay.py --password-file FILE [--pad TEXT] CLIENT_TO_SERVER SERVER_TO_CLIENT
Prints what it checked and the link key; exits 0 when everything matched,
1 (with the reason) otherwise.
"""
import argparse
import hashlib
import struct
import subprocess
import sys
import zlib

# name: (hash, nonce width, openssl cipher, key length, channel-4 length, enciphers the link)
METHODS = {
    "sha-des": ("sha1", 20, "des-ede3-cbc", 24, 24, True),
    "sha-aes": ("sha1", 28, "aes-128-cbc", 16, 32, True),
    "sha-none": ("sha1", 28, "aes-128-cbc", 16, 32, False),
    "sha256-aes256": ("sha256", 32, "aes-256-cbc", 32, 32, True),
    "sha256-none": ("sha256", 32, "aes-256-cbc", 32, 32, False),
}
BLOCK = {"des-ede3-cbc": 8, "aes-128-cbc": 16, "aes-256-cbc": 16}
F_COMPRESSED, F_EOC, F_EOT, F_NO_TRAILER = 1, 2, 4, 8


class Mismatch(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Mismatch(what)


def pad_to(n, b):
    return b - 1 - (n + b - 1) % b


def parcels(data, block, offset=0, stop=None):
    """Parcels from data[offset:], each (transaction, channel, flags, payload),
    up to the first one stop() accepts; returns them and the offset after."""
    out = []
    prefix = pad_to(20, block)
    while offset < len(data):
        head = data[offset:offset + prefix + 20]
        check(len(head) == prefix + 20, "a parcel header is cut short at byte %d" % offset)
        number, tn, channel, flags, length, hcrc = struct.unpack(">IIHHII", head[prefix:])
        check(zlib.crc32(head[:prefix + 16]) == hcrc, "header CRC of parcel %d is wrong" % number)
        check(channel < 32 and flags & ~0xF == 0, "parcel %d has a bad channel or flags" % number)
        pad = pad_to(prefix + length + 24, block)
        total = prefix + 24 + length + pad
        body = data[offset + prefix + 20:offset + total - 4]
        check(len(body) == length + pad, "parcel %d is cut short" % number)
        (tcrc,) = struct.unpack(">I", data[offset + total - 4:offset + total])
        covered = head[prefix + 16:] + (b"" if flags & F_NO_TRAILER else body)
        check(zlib.crc32(covered, hcrc) == tcrc, "trailer CRC of parcel %d is wrong" % number)
        check(not flags & F_COMPRESSED, "parcel %d is compressed" % number)
        out.append((tn, channel, flags, body[:length]))
        offset += total
        if stop is not None and stop(out[-1]):
            break
    return out, offset


def channels(parcel_list, tn):
    chans = {}
    for t, channel, flags, payload in parcel_list:
        if t == tn and not flags & F_EOT:
            chans[channel] = chans.get(channel, b"") + payload
    return chans


def authenticate_number(parcel_list):
    for tn, channel, flags, payload in parcel_list:
        if channel == 0 and payload == b"Authenticate":
            return tn
    raise Mismatch("no Authenticate transaction in the client's bytes")


def openssl_enc(direction, cipher, key, data):
    run = subprocess.run(["openssl", "enc", direction, "-" + cipher, "-K", key.hex(), "-iv", "0",
                          "-nopad"], input=data, capture_output=True)
    check(run.returncode == 0, "openssl enc failed: " + run.stderr.decode(errors="replace"))
    return run.stdout


def challenge(method, password, pad, c2s, s2c):
    hname, n, cipher, key_length, chan4_length, enciphers = METHODS[method]
    h = lambda data: hashlib.new(hname, data).digest()
    w = len(h(b""))
    a = h(password)
    v = h(a)
    key = lambda digest: (digest + pad) if key_length == 24 else digest[:key_length]
    k1 = key(v)
    check(len(c2s.get(2, b"")) == n + w, "channel 2 from the client is not %d bytes" % (n + w))
    opened = openssl_enc("-d", cipher, k1, c2s[2])
    x = opened[:n]
    check(h(x) == opened[n:], "channel 2 does not open to X;H(X) under H(H(P))")
    check(s2c.get(2) == b"OK", "the server did not answer OK on channel 2")
    check(len(s2c.get(3, b"")) == n + w, "channel 3 from the server is not %d bytes" % (n + w))
    opened = openssl_enc("-d", cipher, k1, s2c[3])
    y = opened[:n]
    check(h(y) == opened[n:], "channel 3 does not open to Y;H(Y) under H(H(P))")
    check(x != y, "the nonces coincide")
    check(openssl_enc("-e", cipher, k1, x + h(x)) == c2s[2], "channel 2 recomputed differs")
    check(openssl_enc("-e", cipher, k1, y + h(y)) == s2c[3], "channel 3 recomputed differs")
    check(c2s.get(3) == b"OK", "the client did not answer OK on channel 3")
    k2 = key(h(v + x + y))
    chan4 = (a + pad) if chan4_length == 24 else a + bytes(chan4_length - w)
    check(openssl_enc("-e", cipher, k2, chan4) == c2s.get(4), "channel 4 recomputed differs")
    check(s2c.get(4) == b"OK", "the server did not answer OK on channel 4")
    return cipher, k2, enciphers


def system(password, pad, c2s, s2c):
    z, x = c2s.get(2, b""), s2c.get(2, b"")
    check(len(z) == 20 and len(x) == 20, "System nonces are not 20 bytes each")
    k = hashlib.sha1(z + x).digest() + pad
    check(len(password) < 128, "the password is too long for System")
    block = password + bytes(128 - len(password))
    check(openssl_enc("-e", "des-ede3-cbc", k, block) == c2s.get(3), "channel 3 recomputed differs")
    check(s2c.get(3) == b"OK", "the server did not answer OK on channel 3")
    return "des-ede3-cbc", k, True


def after(data, offset, cipher, key, enciphered, tn):
    """The parcels after Authenticate (deciphered under the link key when the
    method enciphers the link): their count and the next transaction's name."""
    rest = data[offset:]
    block = BLOCK[cipher] if enciphered else 8
    if enciphered:
        check(len(rest) % block == 0, "the enciphered rest is not whole blocks")
        rest = openssl_enc("-d", cipher, key, rest) if rest else b""
    following, _ = parcels(rest, block)
    check(all(t > tn for t, _, _, _ in following), "a parcel after Authenticate goes back to its number")
    check(not following or following[0][0] == tn + 1, "the next transaction number is not %d" % (tn + 1))
    return len(following), channels(following, tn + 1).get(0, b"").decode(errors="replace")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--password-file", required=True)
    parser.add_argument("--pad", default="Qpad", help="the 4-byte pad text of the DES3 keys")
    parser.add_argument("client_to_server")
    parser.add_argument("server_to_client")
    args = parser.parse_args()
    with open(args.password_file, "rb") as f:
        password = f.readline().rstrip(b"\r\n")
    pad = args.pad.encode()
    with open(args.client_to_server, "rb") as f:
        c2s_bytes = f.read()
    with open(args.server_to_client, "rb") as f:
        s2c_bytes = f.read()
    try:
        # Plain until each side's EOT of Authenticate; enciphered (maybe) after.
        probe, _ = parcels(c2s_bytes, 8, 0, lambda p: p[1] == 0 and p[3] == b"Authenticate")
        tn = authenticate_number(probe)
        end_of_auth = lambda p: p[0] == tn and p[2] & F_EOT
        c2s_parcels, c2s_end = parcels(c2s_bytes, 8, 0, end_of_auth)
        s2c_parcels, s2c_end = parcels(s2c_bytes, 8, 0, end_of_auth)
        c2s, s2c = channels(c2s_parcels, tn), channels(s2c_parcels, tn)
        check(c2s.get(1) == b"OK", "the client did not answer OK on channel 1")
        method = c2s.get(5, b"").decode(errors="replace")
        offered = [m.strip().lower() for m in s2c.get(5, b"").decode(errors="replace").split(",")]
        check(method.lower() in offered + [s2c.get(1, b"").decode(errors="replace").lower()],
              "the client chose %r, which the server did not offer" % method)
        print("method: %s" % method)
        if method.lower() == "system":
            cipher, key, enciphers = system(password, pad, c2s, s2c)
            print("channels 2-3: recomputed")
        else:
            check(method.lower() in METHODS, "no recomputation for method %r" % method)
            cipher, key, enciphers = challenge(method.lower(), password, pad, c2s, s2c)
            print("channels 2-4: recomputed")
        print("link key: %s" % key.hex())
        print("link: %s" % ((cipher + " enciphered") if enciphers else "clear"))
        for name, data, end in (("client", c2s_bytes, c2s_end), ("server", s2c_bytes, s2c_end)):
            count, following = after(data, end, cipher, key, enciphers, tn)
            named = ", next transaction " + following if following.isprintable() and following else ""
            print("%s: %d parcels after Authenticate%s" % (name, count, named))
    except Mismatch as e:
        print("mismatch: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
